// A failed call changes nothing: an error at any file-system call of a call
// (its raw-log writes, every write, fsync, rename and close of its flush) or
// memory running out mid-batch leaves memory and files as before the call,
// and retrying the call counts it once.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <new>
#include <vector>

#include "engine/storage/fault_file_system.h"
#include "storage/storage_fixture.h"
#include "tests/engine/database_contents.h"

namespace murv::storage {
namespace {

using testing::counting_call;
using testing::digest;
using testing::reopened_digest;
using Op = FaultFileSystem::Op;
namespace fs = std::filesystem;

class AllOrNothingTest : public testing::TempDirTest {};

TEST_F(AllOrNothingTest, FaultAtEveryFileCallLeavesTheLastSuccessfulCall) {
  // What a successful second call looks like, and how many calls of each
  // kind it makes.
  FaultFileSystem files;
  std::string after_first, after_second;
  {
    auto db = Database::create(dir_);
    counting_call(*db, 1);
  }
  after_first = reopened_digest(dir_);
  {
    OpenOptions options;
    options.file_system = &files;
    auto db = Database::open(dir_, options);
    files.disarm();
    counting_call(*db, 2);
  }
  after_second = reopened_digest(dir_);
  ASSERT_NE(after_first, after_second);

  struct Point {
    Op op;
    const char* name;
    uint64_t calls;
  };
  std::vector<Point> points;
  for (auto [op, name] : {std::pair{Op::Open, "open"}, {Op::Write, "write"}, {Op::Fsync, "fsync"},
                          {Op::Close, "close"}, {Op::Rename, "rename"}, {Op::Unlink, "unlink"}}) {
    points.push_back({op, name, files.calls(op)});
  }
  ASSERT_GE(points[1].calls, 5u);  // raw-log writes and the four data files
  ASSERT_GE(points[2].calls, 6u);  // raw log, four files, directory, CURRENT
  ASSERT_GE(points[4].calls, 1u);

  int failures = 0;
  for (const auto& point : points) {
    for (uint64_t n = 1; n <= point.calls; ++n) {
      for (bool bad_alloc : {false, true}) {
        SCOPED_TRACE(std::string(point.name) + " #" + std::to_string(n) + (bad_alloc ? " (out of memory)" : ""));
        fs::remove_all(dir_);
        {
          auto db = Database::create(dir_);
          counting_call(*db, 1);
        }
        OpenOptions options;
        options.file_system = &files;
        auto db = Database::open(dir_, options);
        const std::string before = digest(*db);
        files.arm({point.op, n, EIO, bad_alloc});
        bool failed = false;
        try {
          counting_call(*db, 2);
        } catch (const EngineError&) {
          failed = true;
        } catch (const std::bad_alloc&) {
          failed = true;
        }
        files.disarm();
        if (failed) {
          ++failures;
          EXPECT_EQ(digest(*db), before);
          EXPECT_EQ(reopened_digest(dir_), after_first);
          counting_call(*db, 2);  // the retry counts once
        }
        EXPECT_EQ(digest(*db), after_second);
        db.reset();
        EXPECT_EQ(reopened_digest(dir_), after_second);
        // Nothing of a failed generation is left beside the committed one.
        auto reopened = Database::open(dir_, OpenOptions{});
        int data_files = 0;
        for (const auto& e : fs::directory_iterator(dir_)) {
          data_files += generation_of_file_name(e.path().filename().string()).has_value();
        }
        EXPECT_EQ(data_files, 3);
      }
    }
  }
  EXPECT_GT(failures, 20);
}

// A flush that fails outside any call keeps memory, and the next flush
// writes the same database.
TEST_F(AllOrNothingTest, FailedPlainFlushKeepsMemoryAndFiles) {
  FaultFileSystem files;
  { counting_call(*Database::create(dir_), 1); }
  const std::string committed = reopened_digest(dir_);
  OpenOptions options;
  options.file_system = &files;
  auto db = Database::open(dir_, options);
  db->define_variable({"z", core::VariableType{core::VariableType::Continuous{2, core::Range{0, 1}}}});
  const std::string in_memory = digest(*db);
  files.arm({Op::Rename, 1, ENOSPC, false});
  try {
    db->flush();
    ADD_FAILURE() << "flush did not fail";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.code(), ErrorCode::Io);
    EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
  }
  EXPECT_EQ(digest(*db), in_memory);
  EXPECT_EQ(reopened_digest(dir_), committed);
  files.disarm();
  db->flush();
  EXPECT_EQ(reopened_digest(dir_), in_memory);
}

// After fork, the child's inherited handle refuses everything and its
// destructor leaves the parent's lock and files alone.
TEST_F(AllOrNothingTest, HandleInheritedByForkedChildRefusesEverything) {
  auto db = Database::create(dir_);
  counting_call(*db, 1);
  const std::string before = reopened_digest(dir_);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int refused = 0, tried = 0;
    auto expect_refused = [&](auto&& f) {
      ++tried;
      try {
        f();
      } catch (const EngineError& e) {
        refused += e.code() == ErrorCode::Threading &&
                   std::string(e.what()) == "database handle was opened in another process; open it again";
      }
    };
    expect_refused([&] { db->flush(); });
    expect_refused([&] { db->stats(); });
    expect_refused([&] { test_support::all_distributions(*db); });
    expect_refused([&] { db->schema(); });
    expect_refused([&] { counting_call(*db, 2); });
    expect_refused([&] { db->find_distribution_by_reference("x", {}); });
    expect_refused([&] { db->define_joint("x", "y"); });
    db.reset();  // must not unlock or write
    ::_exit(refused == tried ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(reopened_digest(dir_), before);
  // The parent still holds the lock.
  int fd = ::open((dir_ / "lock.edb").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  counting_call(*db, 2);
  EXPECT_NE(reopened_digest(dir_), before);
}

}  // namespace
}  // namespace murv::storage
