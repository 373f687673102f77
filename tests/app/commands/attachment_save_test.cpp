// mail_attachment_save through the dispatcher with a save-dialog answerer that records what it was
// asked and answers a scripted choice.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/app_handle.hpp"
#include "app/commands/attachment_save.hpp"
#include "tests/app/sync/store_helpers.hpp"
#include "tests/support/recording_app.hpp"

namespace vyr {
namespace {

namespace fs = std::filesystem;

using DialogAnswerer = vyr::testing::RecordingApp;

// "SGVsbG8sIFBERg==" is "Hello, PDF" in base64.
const std::string kMail =
    "From: a@example.test\r\nTo: b@example.test\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
    "--B\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
    "--B\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"q1.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nSGVsbG8sIFBERg==\r\n"
    "--B\r\nContent-Type: text/plain; name=\"reports/q2.txt\"\r\nContent-Disposition: attachment\r\n\r\nq2\r\n"
    "--B\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"dup.txt\"\r\n\r\nfirst\r\n"
    "--B\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"dup.txt\"\r\n\r\nsecond\r\n"
    "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\nnameless\r\n"
    "--B\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"fwd.eml\"\r\n\r\n"
    "From:  x@example.test\r\nSubject: fwd\r\n folded\r\n\r\nbody\r\nend\r\n"
    "--B--\r\n";

// Message 1 holds kMail and message 2 has no downloaded body. The recording answerer is the app
// handle, so every dialog request lands in asked and is answered with save_answer.
struct Saving : test::MailFixture {
  test::Harness h;
  std::shared_ptr<DialogAnswerer> dialog = std::make_shared<DialogAnswerer>();
  fs::path dir;

  Saving() {
    folder("a1", "INBOX", "inbox", 7);
    message("a1", "INBOX", 1, kMail);
    message("a1", "INBOX", 2);  // never downloaded
    start();
    h.dispatcher.manage(state);
    h.dispatcher.set_app_handle(dialog);
    // Naming the folder by process id and test name keeps concurrent test processes and tests
    // apart. The destructor removes it.
    dir = fs::temp_directory_path() / ("vyr-save-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  ~Saving() { fs::remove_all(dir); }
  InvokeOutcome save(const std::string& id, const std::string& filename) {
    json::Ordered p = json::Ordered::object();
    p["messageId"] = id;
    p["filename"] = filename;
    return h.call("mail_attachment_save", p.dump());
  }
  // Reads in binary so CRLF pairs in saved content are compared unchanged.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// Built by plain concatenation, so it matches only paths that need no JSON escaping.
std::string ok_path(const fs::path& p) { return R"({"ok":true,"data":")" + p.string() + "\"}"; }

TEST(AttachmentSave, SavesDecodedContentUnderTheProposedBaseName) {
  Saving s;
  const fs::path target = s.dir / "chosen.pdf";
  s.dialog->save_answer = std::optional<fs::path>(target);
  // The requested name carries both '/' and '\' separators; the dialog is asked with q1.pdf only,
  // and the saved bytes are the base64-decoded part.
  auto out = s.save("a1:INBOX:1", "some/dir\\q1.pdf");
  ASSERT_TRUE(out.resolved);
  EXPECT_EQ(out.text, ok_path(target));
  EXPECT_EQ(s.dialog->asked, std::vector<std::string>{"q1.pdf"});
  EXPECT_EQ(Saving::slurp(target), "Hello, PDF");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once. With a mask of
  // 022 the expected mode is 0644: the file gets ordinary default permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // Saving over an existing, longer file replaces its content; the first of two equal names wins.
  { std::ofstream(target) << "a much longer previous content"; }
  EXPECT_EQ(s.save("a1:INBOX:1", "dup.txt").text, ok_path(target));
  // The previous longer content is gone, so the file is truncated, not overwritten in place. Of
  // the two dup.txt parts, the first one is saved.
  EXPECT_EQ(Saving::slurp(target), "first");

  // An attached message is saved with the bytes it arrived with.
  EXPECT_EQ(s.save("a1:INBOX:1", "fwd.eml").text, ok_path(target));
  // The double space and the folded header line are kept as they arrived; the CRLF before the next
  // boundary is not part of the content, so it ends at "end".
  EXPECT_EQ(Saving::slurp(target), "From:  x@example.test\r\nSubject: fwd\r\n folded\r\n\r\nbody\r\nend");
}

// Every failure here is answered before the dialog: asked stays empty and the "never" target is
// never created.
TEST(AttachmentSave, LookupFailuresShowNoDialog) {
  Saving s;
  s.dialog->save_answer = std::optional<fs::path>(s.dir / "never");
  const std::string gone = R"({"ok":false,"error":{"code":"NOT_FOUND","message":"附件不存在或已被解析丢弃"}})";
  struct Case {
    std::string id, filename, answer;
  };
  const Case cases[] = {
      {"", "q1.pdf", R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"message_id/filename 不能为空"}})"},
      {"a1:INBOX:1", "", R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"message_id/filename 不能为空"}})"},
      {"a1:INBOX:2", "q1.pdf", R"({"ok":false,"error":{"code":"NOT_FOUND","message":"邮件不存在或未下载正文"}})"},
      {"nope", "q1.pdf", R"({"ok":false,"error":{"code":"NOT_FOUND","message":"邮件不存在或未下载正文"}})"},
      {"a1:INBOX:1", "reports/q2.txt", gone},  // looked up as q2.txt
      {"a1:INBOX:1", "attachment", gone},      // the list's stand-in name is no file name
      {"a1:INBOX:1", "dir/", gone},            // empty save name
      {"a1:INBOX:1", "Q1.PDF", gone},          // byte for byte
      {"a1:INBOX:1", "../../q1.pdf/..", gone},
  };
  // Matching is on the last path component, byte for byte. "reports/q2.txt" therefore looks for
  // q2.txt, which kMail names only through Content-Type name=, and "dir/" reduces to an empty
  // name.
  for (const auto& c : cases) EXPECT_EQ(s.save(c.id, c.filename).text, c.answer) << c.id << " " << c.filename;
  // Once the store is marked, the command answers INTERNAL instead of reading the message.
  s.state->store.mark();
  EXPECT_EQ(s.save("a1:INBOX:1", "q1.pdf").text, R"({"ok":false,"error":{"code":"INTERNAL","message":"内部存储忙，请重试"}})");
  EXPECT_TRUE(s.dialog->asked.empty());
  EXPECT_FALSE(fs::exists(s.dir / "never"));
  // Ill-typed arguments never reach the body.
  EXPECT_FALSE(s.h.call("mail_attachment_save", R"({"messageId":1,"filename":"q1.pdf"})").resolved);
  EXPECT_FALSE(s.h.call("mail_attachment_save", R"({"messageId":"a1:INBOX:1"})").resolved);
}

TEST(AttachmentSave, CancelDialogFailureAndWriteFailure) {
  Saving s;
  s.dialog->save_answer = std::nullopt;
  // Cancelling the dialog is a success with null data, and nothing is written.
  EXPECT_EQ(s.save("a1:INBOX:1", "q1.pdf").text, R"({"ok":true,"data":null})");
  EXPECT_TRUE(fs::is_empty(s.dir));

  // A dialog error rejects the call outright, with the dialog's text behind a fixed prefix.
  s.dialog->save_answer = std::unexpected(std::string("not a file URL"));
  auto rejected = s.save("a1:INBOX:1", "q1.pdf");
  EXPECT_FALSE(rejected.resolved);
  EXPECT_EQ(rejected.text, "save dialog path: not a file URL");

  // The parent folder does not exist; the command does not create it and reports IO_ERROR with the
  // system error text.
  s.dialog->save_answer = std::optional<fs::path>(s.dir / "missing-folder" / "q1.pdf");
  auto failed = s.save("a1:INBOX:1", "q1.pdf");
  ASSERT_TRUE(failed.resolved);
  EXPECT_EQ(failed.text, R"({"ok":false,"error":{"code":"IO_ERROR","message":"写入失败：No such file or directory"}})");
}

// Everything up to the last '/' or '\' is dropped. A trailing separator leaves "", and ".." is
// returned as is; the lookup then fails, as the cases above show.
TEST(AttachmentSave, SaveNameKeepsOnlyTheLastComponent) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : {Case{"reports/q1.pdf", "q1.pdf"}, Case{"a\\b.txt", "b.txt"}, Case{"x/", ""},
                        Case{"plain.txt", "plain.txt"}, Case{"/etc/passwd", "passwd"}, Case{"a/b\\..", ".."}}) {
    EXPECT_EQ(commands::attachment_save_name(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace vyr
