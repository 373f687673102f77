// Frame throughput of 1 MiB bodies through the core's reader and writer, over real pipes, with a
// plain pipe copy of the same bytes as the reference.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <thread>

#include "core/app_server/framing.hpp"

namespace {

// One frame body is 1 << 20 = 1,048,576 bytes; 64 frames make 64 MiB per iteration, the figure
// reported by each benchmark.
constexpr std::size_t kBody = 1 << 20;
constexpr int kFrames = 64;

// A pipe may accept only part of a write when its buffer is full, so this loops over the
// remainder; on error or zero it stops silently and the reader sees a short stream.
void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

void BM_ReadFrames(benchmark::State& state) {
  std::string body(kBody, 'x');
  body.front() = '"';
  body.back() = '"';
  std::string frame = "Content-Length: " + std::to_string(kBody) + "\r\n\r\n" + body;
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    // The writer needs its own thread: 64 MiB cannot fit in the pipe, so writing everything before
    // reading would block forever.
    std::thread writer([&] {
      for (int i = 0; i < kFrames; ++i) write_all(fds[1], frame.data(), frame.size());
      ::close(fds[1]);
    });
    vyr::core::FrameReader reader(fds[0]);
    int got = 0;
    // The loop ends at end of stream, on a failed frame or on a frame that is not a string body;
    // got counts only string bodies, and any total other than kFrames fails the run.
    while (auto f = reader.next()) {
      if (!*f) break;
      const auto* body = std::get_if<std::string>(&**f);
      if (body == nullptr) break;
      benchmark::DoNotOptimize(body->data());
      ++got;
    }
    writer.join();
    ::close(fds[0]);
    if (got != kFrames) state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(state.iterations() * kFrames * static_cast<std::int64_t>(kBody));
}
// Real time is used because the work spans two threads, and the main thread's CPU time alone would
// leave out the writer.
BENCHMARK(BM_ReadFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteFrames(benchmark::State& state) {
  std::string body(kBody, 'y');
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    // Draining keeps the pipe from filling and blocking write_frame; closing the write end below
    // gives the drain its end of file, so the close must come before the join.
    std::thread drain([&] {
      std::string buf(1 << 20, '\0');
      while (::read(fds[0], buf.data(), buf.size()) > 0) {
      }
    });
    for (int i = 0; i < kFrames; ++i) {
      // A failed write records the error, but the remaining frames are still sent.
      if (!vyr::core::write_frame(fds[1], body)) state.SkipWithError("write");
    }
    ::close(fds[1]);
    drain.join();
    ::close(fds[0]);
  }
  state.SetBytesProcessed(state.iterations() * kFrames * static_cast<std::int64_t>(kBody));
}
BENCHMARK(BM_WriteFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the same bytes through a pipe with plain read and write calls.
void BM_PipeCopyReference(benchmark::State& state) {
  std::string body(kBody, 'z');
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    std::thread writer([&] {
      for (int i = 0; i < kFrames; ++i) write_all(fds[1], body.data(), body.size());
      ::close(fds[1]);
    });
    std::string buf(kBody, '\0');
    while (::read(fds[0], buf.data(), buf.size()) > 0) {
    }
    writer.join();
    ::close(fds[0]);
  }
  state.SetBytesProcessed(state.iterations() * kFrames * static_cast<std::int64_t>(kBody));
}
BENCHMARK(BM_PipeCopyReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
