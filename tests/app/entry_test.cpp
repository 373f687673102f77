/*
 * Tests three entry helpers: finding the resource directory from the executable path, quoting an
 * error line, and running a function on a thread with at least an 8 MiB stack.
 */
#include "app/entry.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

TEST(Entry, ResourceDirectoryByLayout) {
  EXPECT_EQ(vyr::resolve_resource_dir("/opt/VYR Mail.app/Contents/MacOS/vyr-mail"),
            std::filesystem::path("/opt/VYR Mail.app/Contents/Resources"));
  // Outside a bundle the resources sit beside the executable.
  EXPECT_EQ(vyr::resolve_resource_dir("/work/build/bin/vyr-mail"), std::filesystem::path("/work/build/bin"));
  // "MacOS" alone (not inside "Contents") is a development layout.
  EXPECT_EQ(vyr::resolve_resource_dir("/x/MacOS/vyr-mail"), std::filesystem::path("/x/MacOS"));
  // A bare name has no parent directory to resolve from.
  EXPECT_FALSE(vyr::resolve_resource_dir("vyr-mail").has_value());
}

TEST(Entry, ErrorLineQuotesAndEscapes) {
  EXPECT_EQ(vyr::quoted_error_line("Unable to resolve fixed Mail resources"),
            "Error: \"Unable to resolve fixed Mail resources\"");
  EXPECT_EQ(vyr::quoted_error_line("a\"b\\c\nd\x01"), "Error: \"a\\\"b\\\\c\\nd\\u{1}\"");
}

TEST(Entry, ContextThreadHasAnEightMebibyteStack) {
  std::size_t size = 0;
  bool ran = vyr::run_on_big_stack([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(ran);
  // At least, not equal: the thread library may round the requested size up.
  EXPECT_GE(size, 8u * 1024u * 1024u);
}
