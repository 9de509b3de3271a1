// Single-instance hand-off over the lock file and the socket beside it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "core/files.h"

#include "webview/single_instance.h"
#include "webview/unix_socket.h"
#include "desktop_fixture.h"

namespace mq::webview {
namespace {

using testing::Scratch;

// Sets the mode to 0700 explicitly, since the umask decides what create_directory leaves. An
// existing folder is no error, which lets a loop call this repeatedly with the same name.
std::filesystem::path PrivateDir(const Scratch& s, const std::string& name) {
  auto d = s.path() / name;
  std::filesystem::create_directory(d);
  std::filesystem::permissions(d, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  return d;
}

TEST(WebviewSingleInstance, SecondStartHandsOffToTheOwner) {
  Scratch scratch;
  auto dir = PrivateDir(scratch, "run");
  // Atomic because the owner's callback may run on another thread than the one that starts the
  // second instance.
  std::atomic<int> activations{0};
  auto owner = SingleInstance::Acquire("mailquill.app-1", dir, [&] { ++activations; });
  ASSERT_TRUE(owner.has_value()) << owner.error().message();
  EXPECT_EQ((*owner)->outcome(), SingleInstance::Outcome::Owner);
  EXPECT_EQ(files::mode_of(dir / "mailquill.app-1.sock") & 0777, 0600u);

  for (int i = 1; i <= 2; ++i) {
    auto second = SingleInstance::Acquire("mailquill.app-1", dir, [] { ADD_FAILURE() << "second became owner"; });
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ((*second)->outcome(), SingleInstance::Outcome::HandedOff);
    // Read without waiting: by the time Acquire reports a hand-off, the owner's callback has
    // already run, so the count equals the number of starts so far.
    EXPECT_EQ(activations.load(), i);
  }

  // Another id, or the same id in another folder, is independent.
  auto other_id = SingleInstance::Acquire("mailquill.app-2", dir, nullptr);
  auto other_dir = SingleInstance::Acquire("mailquill.app-1", PrivateDir(scratch, "run2"), nullptr);
  ASSERT_TRUE(other_id && other_dir);
  EXPECT_EQ((*other_id)->outcome(), SingleInstance::Outcome::Owner);
  EXPECT_EQ((*other_dir)->outcome(), SingleInstance::Outcome::Owner);

  // Once the owner is gone, the next start owns the id (the socket file it
  // left behind is replaced).
  owner->reset();
  { std::ofstream(dir / "mailquill.app-1.sock") << "stale"; }
  // The path now holds an ordinary file with text in it, not a socket. Ownership follows the lock,
  // so a leftover of whatever kind must not stop the new owner.
  auto next = SingleInstance::Acquire("mailquill.app-1", dir, nullptr);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ((*next)->outcome(), SingleInstance::Outcome::Owner);
}

TEST(WebviewSingleInstance, OwnerThatDoesNotAnswerIsAnErrorNotAHandOff) {
  Scratch scratch;
  auto dir = PrivateDir(scratch, "run");
  // A process holds the lock but has no socket (hung at start).
  int fd = ::open((dir / "stuck.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file, not to the process, so the lock taken here also conflicts with
  // the one Acquire tries on its own descriptor in this same process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto r = SingleInstance::Acquire("stuck", dir, nullptr);
  ::close(fd);
  // Checked only after the descriptor is closed, because a failed ASSERT leaves the function at
  // once and would keep the lock held.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Unavailable);
}

TEST(WebviewSingleInstance, RefusesBadIdsAndFoldersOthersCanReach) {
  Scratch scratch;
  for (const std::string& id : std::vector<std::string>{"", ".hidden", "a/b", "../up", "x y", std::string(65, 'a')}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(ValidInstanceId(id));
    // The folder is a proper private one, so Invalid can only come from the id.
    auto r = SingleInstance::Acquire(id, PrivateDir(scratch, "ids"), nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
  }
  EXPECT_TRUE(ValidInstanceId("com.example.MailQuill_2-beta"));

  auto open_dir = scratch.path() / "open";
  std::filesystem::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  auto link = scratch.path() / "link";
  // The link's target has mode 0700, so the refusal is due to the link itself and not to what it
  // points at.
  std::filesystem::create_directory_symlink(PrivateDir(scratch, "target"), link);
  for (const auto& dir : {open_dir, link}) {
    SCOPED_TRACE(dir.string());
    auto r = SingleInstance::Acquire("ok-id", dir, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
  }
}

TEST(WebviewSingleInstance, RuntimeFolderFallsBackToAPrivateTemporaryFolder) {
  Scratch scratch;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied, because the setenv calls below may invalidate the pointer that getenv returned.
  std::string keep = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", PrivateDir(scratch, "xdg").c_str(), 1);
  auto xdg = RuntimeFolder();
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  // A variable that is set but empty counts as not set.
  auto tmp = RuntimeFolder();
  // The environment is restored before the first ASSERT, so that a failure here doesn't carry the
  // changed variable into later tests.
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_TRUE(xdg && tmp);
  EXPECT_EQ(*xdg, scratch.path() / "xdg");
  // The user's number is part of the name, so users who share a temporary folder get separate
  // ones.
  EXPECT_EQ(tmp->filename().string(), "mailquill-" + std::to_string(::getuid()));
  struct stat st;
  // lstat looks at the entry itself, so a symlink to a suitable folder wouldn't pass for one.
  ASSERT_EQ(::lstat(tmp->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(WebviewLineServer, AnswersEachLineAndDropsOverlongOnes) {
  Scratch scratch;
  // The last argument is the longest line the server takes; the handler's return value is sent
  // back as the answer.
  auto server = LineServer::Start(scratch.path() / "s.sock", [](const std::string& l) { return "<" + l + ">"; }, 16);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto c = LineSocket::Connect(scratch.path() / "s.sock");
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->WriteLine("one"));
  // Both lines go out before an answer is read, so the server has to split what may arrive
  // together and answer in order.
  ASSERT_TRUE((*c)->WriteLine("two"));
  EXPECT_EQ((*c)->ReadLine(64, std::chrono::seconds(10)), "<one>");
  EXPECT_EQ((*c)->ReadLine(64, std::chrono::seconds(10)), "<two>");
  // 40 characters against a limit of 16: the server ends the connection and doesn't answer a
  // shortened line.
  ASSERT_TRUE((*c)->WriteLine(std::string(40, 'x')));
  EXPECT_EQ((*c)->ReadLine(64, std::chrono::seconds(10)), std::nullopt);  // closed by the server
  (*server)->Stop();
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "s.sock"));
}

}  // namespace
}  // namespace mq::webview
