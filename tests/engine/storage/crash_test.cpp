// A writer killed with SIGKILL at random moments: after each kill the
// database opens, its counts are those of a prefix of the completed calls,
// and readers opening while it writes always see one whole generation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "storage/storage_fixture.h"

namespace murv::storage {
namespace {

namespace fs = std::filesystem;

// One call: one row with a raw-log line, counted into one of seven slices.
void one_call(Database& db) {
  CallGuard call(db);
  const uint64_t id = db.take_raw_record_id();
  std::string line;
  RawLog::append_line(line, id, "{\"x\":1}");
  db.raw_log()->append_lines(line);
  size_t pos = db.ensure_distribution_position("x", {{"k", std::to_string(id % 7)}});
  db.increment_at(pos, CountDelta::Kind::Histogram, std::vector<uint64_t>{1, 0}, 0);
  db.finalize_at(pos, 1700000000);
  db.flush();
  call.commit();
}

// Whatever one generation holds agrees with itself: one record id and one
// sample per call, one id per distribution.
::testing::AssertionResult whole_generation(const Database& db) {
  const auto stats = db.stats();
  const auto& meta = db.meta();
  if (meta.next_raw_record_id != stats.total_samples + 1 || meta.next_distribution_id != stats.distributions + 1) {
    return ::testing::AssertionFailure() << "mixed generation: next record id " << meta.next_raw_record_id
                                         << ", samples " << stats.total_samples << ", next distribution id "
                                         << meta.next_distribution_id << ", distributions " << stats.distributions;
  }
  return ::testing::AssertionSuccess();
}

class CrashTest : public testing::TempDirTest {};

TEST_F(CrashTest, KilledWriterLeavesAPrefixOfCompletedCalls) {
  {
    auto db = Database::create(dir_);
    db->define_variable({"x", core::VariableType{core::VariableType::Continuous{2, core::Range{0, 1}}}});
    db->flush();
  }
  std::mt19937 rng(20261213);
  uint64_t committed = 0;
  uint64_t reader_opens = 0;
  for (int round = 0; round < 200; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto db = Database::open(dir_, OpenOptions{});
      for (;;) {
        one_call(*db);
        if (::write(fds[1], "c", 1) != 1) ::_exit(2);
      }
    }
    ::close(fds[1]);
    // Readers open while the writer runs, until the kill.
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 12000);
    do {
      try {
        auto reader = Database::open(dir_, OpenOptions::read_only());
        ++reader_opens;
        EXPECT_TRUE(whole_generation(*reader)) << "round " << round;
      } catch (const EngineError& e) {
        ADD_FAILURE() << "round " << round << ": reader failed: " << e.what();
      }
    } while (std::chrono::steady_clock::now() < kill_at);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": writer ended on its own";
    uint64_t reported = 0;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reported += static_cast<uint64_t>(n);
    ::close(fds[0]);

    auto db = Database::open(dir_, OpenOptions::read_only());
    ASSERT_TRUE(whole_generation(*db)) << "round " << round;
    const uint64_t samples = db->stats().total_samples;
    // Every reported call is there; the call in flight may have committed
    // just before the kill, nothing else.
    EXPECT_GE(samples, committed + reported) << "round " << round;
    EXPECT_LE(samples, committed + reported + 1) << "round " << round;
    committed = samples;
  }
  EXPECT_GT(committed, 0u);
  EXPECT_GT(reader_opens, 200u);
  // The raw log holds exactly one line per committed call once a writer
  // has cut what an interrupted call left.
  auto db = Database::open(dir_, OpenOptions{});
  const std::string log = testing::slurp(dir_ / "raw" / "log_000001.raw");
  EXPECT_EQ(static_cast<uint64_t>(std::count(log.begin(), log.end(), '\n')), committed);
  EXPECT_EQ(db->meta().next_raw_record_id, committed + 1);
}

}  // namespace
}  // namespace murv::storage
