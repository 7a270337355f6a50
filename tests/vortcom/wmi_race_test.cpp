// Management queries against a busy port, its opens and closes, its power and PnP transitions and
// its surprise removal, while a management client keeps reading the five blocks: loopback traffic,
// rate and line changes, ring resizes, sleep and resume, stop and restart, and at a moment the
// seed picks the chip unplugged.  On the simulation in chaos mode (the queries run as passive
// work the executor interleaves with completions, DPCs and the transitions) and on the real-time
// executor (the queries run on a thread of their own).
//
// Whatever the interleaving: every query answers with its block whole, or finds it gone only once
// the chip has been unplugged; the counters never go back, the settings are ones that were set,
// the name stays the port's; after the removal nothing is registered; the verifier sees nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/pool.h"
#include "platform/wmi.h"
#include "seeds.h"
#include "vortcom/port_fixture.h"

namespace vortcom_test {
namespace {

const std::array<GUID, 5> kGuids = {MSSerial_PortName_GUID, MSSerial_CommInfo_GUID,
                                    MSSerial_HardwareConfiguration_GUID, MSSerial_PerformanceInformation_GUID,
                                    MSSerial_CommProperties_GUID};
const std::array<ULONG, 5> kSizes = {10, 64, 40, 24, 68};  // the port name is "COM3"

uint32_t U32(const std::vector<uint8_t>& data, size_t offset) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t(data.at(offset + i)) << (8 * i);
  return v;
}

// One round of queries of the five blocks, with whether the chip was already unplugged when the
// round began, and whether it was by the time the round ended (a block may go missing in between).
struct Sample {
  bool after_unplug = false;
  bool unplugged_by_end = false;
  std::array<platform::WmiResult, 5> results;
};

class WmiRace : public PortTest {
 protected:
  void Scenario(platform::SystemConfig config, uint64_t seed) {
    OpenNamedPort(config);
    if (HasFatalFailure()) return;
    const bool real_time = config.executor == platform::ExecutorKind::kRealTime;
    std::mt19937_64 random(seed);
    ASSERT_EQ(port_.SetBaudRate(115200), STATUS_SUCCESS);
    ASSERT_EQ(port_.SetTimeouts({0, 0, 20, 0, 0}), STATUS_SUCCESS);

    if (real_time) {
      StartQuerier();
    } else {
      ScheduleQueries(random, 20, 200 * kMs);  // during the traffic
    }

    // Traffic through the loopback plug, and rate changes.
    const int rounds = 4 + static_cast<int>(random() % 6);
    for (int round = 0; round < rounds; ++round) {
      std::vector<uint8_t> data(1 + random() % 48, uint8_t('a' + round));
      auto read = port_.ReadAsync(data.size());
      const platform::IoResult written = port_.Write(data);
      EXPECT_EQ(written.status, STATUS_SUCCESS);
      EXPECT_TRUE(WaitDone(read, 2000 * kMs));
      ASSERT_EQ(port_.SetBaudRate(round % 2 == 0 ? 57600 : 115200), STATUS_SUCCESS);
      Elapse((platform::Time100ns)(random() % 10) * kMs);
    }

    // The chip goes away with a read outstanding, amid queries.
    if (!real_time) ScheduleQueries(random, 20, 30 * kMs);
    auto read = port_.ReadAsync(16);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      unplugged_ = true;
    }
    Chip().Disconnect();
    EXPECT_TRUE(WaitFor([&] { return node_->state() == platform::DeviceState::kRemoved; }, 10000 * kMs,
                        "surprise removal"))
        << platform::ToString(node_->state());
    EXPECT_TRUE(WaitFor([&] { return read->Done(); }, 1000 * kMs, "read at removal"));
    if (!real_time) {
      // The queries scheduled after the removal run too.
      Elapse(250 * kMs);
    } else {
      // On a loaded machine the querier's thread may not have been scheduled since the unplug.
      EXPECT_TRUE(WaitFor([&] { return QueriedAfterUnplug(); }, 10000 * kMs, "query after the unplug"));
    }
    StopQuerier();
    EXPECT_NE(port_.Close(), STATUS_PENDING);

    Check();
    EXPECT_TRUE(system_->wmi().RegisteredGuids().empty());
    for (const GUID& guid : kGuids)
      EXPECT_EQ(system_->wmi().QueryBlock(guid, 0, 512).status, STATUS_WMI_GUID_NOT_FOUND);
    for (const platform::PoolBlock& block : system_->pool().Outstanding()) {
      ADD_FAILURE() << "pool block left: tag " << platform::TagToString(block.tag) << ", " << block.bytes
                    << " bytes";
    }
  }

  // The port "COM3" open, on a system with `config`.
  void OpenNamedPort(const platform::SystemConfig& config) {
    BootOptions options;
    options.system = config;
    options.hardware_values = {platform::RegistryPreset::String(u"PortName", u"COM3")};
    OpenPort(options);
  }

  // Real time: a thread of its own queries again and again until stopped; returns once it has
  // asked once (a loaded machine may start it late).
  void StartQuerier() {
    querier_ = std::thread([this] {
      while (!stop_.load()) {
        QueryAll();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    EXPECT_TRUE(WaitFor(
        [&] {
          std::lock_guard<std::mutex> guard(mutex_);
          return !samples_.empty();
        },
        10000 * kMs, "the first query"));
  }
  void StopQuerier() {
    stop_.store(true);
    if (querier_.joinable()) querier_.join();
  }
  void TearDown() override {
    StopQuerier();
    PortTest::TearDown();
  }

  // Opens and closes, with settings changed while open, as queries come: each block answered
  // whole; the port is in use, with its ring, or not, without.
  void OpenCloseScenario(platform::SystemConfig config, uint64_t seed) {
    OpenNamedPort(config);
    if (HasFatalFailure()) return;
    ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
    const bool real_time = config.executor == platform::ExecutorKind::kRealTime;
    std::mt19937_64 random(seed);
    if (real_time) StartQuerier();
    for (int round = 0; round < 6; ++round) {
      if (!real_time) ScheduleQueries(random, 8, 80 * kMs);
      ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
      ASSERT_EQ(port_.SetLineControl({STOP_BIT_1, NO_PARITY, uint8_t(round % 2 == 0 ? 8 : 7)}),
                STATUS_SUCCESS);
      ASSERT_EQ(port_.SetQueueSize(round % 3 == 0 ? 4096 : 512, 0), STATUS_SUCCESS);
      Elapse((platform::Time100ns)(random() % 20) * kMs);
      ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
      Elapse((platform::Time100ns)(random() % 20) * kMs);
    }
    if (!real_time) Elapse(100 * kMs);
    for (const Sample& s : AllAnswered()) {
      const uint32_t bits = U32(s.results[1].data, 4);
      EXPECT_TRUE(bits == 7 || bits == 8) << bits;
      const uint32_t rx_queue = U32(s.results[4].data, 48);
      EXPECT_TRUE(rx_queue == 0 || rx_queue == 1024 || rx_queue == 4096) << rx_queue;
    }
  }

  // Stops the queries; checks that there were some and that every block of each was answered
  // whole, and returns them.
  std::vector<Sample> AllAnswered() {
    StopQuerier();
    std::lock_guard<std::mutex> guard(mutex_);
    EXPECT_FALSE(samples_.empty());
    for (const Sample& s : samples_) {
      for (size_t i = 0; i < kGuids.size(); ++i) {
        EXPECT_EQ(s.results[i].status, STATUS_SUCCESS) << "block " << i;
        EXPECT_EQ(s.results[i].data.size(), kSizes[i]) << "block " << i;
      }
    }
    std::vector<Sample> answered;
    for (const Sample& s : samples_)
      if (std::all_of(s.results.begin(), s.results.end(),
                      [](const platform::WmiResult& r) { return r.status == STATUS_SUCCESS; }))
        answered.push_back(s);
    return answered;
  }

  // `count` queries posted as passive work at moments within `span` from now the seed picks.
  void ScheduleQueries(std::mt19937_64& random, int count, platform::Time100ns span) {
    for (int i = 0; i < count; ++i) {
      const platform::Time100ns at = Now() + (platform::Time100ns)(random() % (uint64_t)span);
      executor().ScheduleAt(
          at, [this] { executor().PostPassive([this] { QueryAll(); }, nullptr, "management query"); },
          "management query at");
    }
  }

  // Power and PnP transitions while queries come: sleep and resume with the port open, then stop
  // and restart (which fills the communication block again) with it closed.  Every query is
  // answered, whole: the blocks live as long as the device.
  void TransitionsScenario(platform::SystemConfig config, uint64_t seed) {
    OpenNamedPort(config);
    if (HasFatalFailure()) return;
    const bool real_time = config.executor == platform::ExecutorKind::kRealTime;
    std::mt19937_64 random(seed);
    if (real_time) StartQuerier();
    for (int round = 0; round < 2; ++round) {
      if (!real_time) ScheduleQueries(random, 10, 50 * kMs);
      ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
      ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
      ASSERT_EQ(port_.SetBaudRate(round == 0 ? 57600 : 115200), STATUS_SUCCESS);
    }
    ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
    for (int round = 0; round < 2; ++round) {
      if (!real_time) ScheduleQueries(random, 10, 50 * kMs);
      ASSERT_EQ(system_->pnp().StopDevice(node_), STATUS_SUCCESS);
      ASSERT_EQ(system_->pnp().RestartDevice(node_), STATUS_SUCCESS);
    }
    if (!real_time) Elapse(60 * kMs);
    for (const Sample& s : AllAnswered()) {
      // The rates set; 1200 from the controller defaults a restart sets again; 0 while a power-up
      // passes through the table's end row before it sets the saved rate again.
      const uint32_t baud = U32(s.results[1].data, 0);
      EXPECT_TRUE(baud == 1200 || baud == 57600 || baud == 115200 || baud == 0) << baud;
    }
  }

  bool QueriedAfterUnplug() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::any_of(samples_.begin(), samples_.end(), [](const Sample& s) { return s.after_unplug; });
  }

  void QueryAll() {
    Sample sample;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      sample.after_unplug = unplugged_;
    }
    for (size_t i = 0; i < kGuids.size(); ++i)
      sample.results[i] = system_->wmi().QueryBlock(kGuids[i], 0, 512);
    std::lock_guard<std::mutex> guard(mutex_);
    sample.unplugged_by_end = unplugged_;
    samples_.push_back(std::move(sample));
  }

  void Check() {
    std::lock_guard<std::mutex> guard(mutex_);
    uint32_t received = 0, transmitted = 0;
    size_t answered = 0;
    for (const Sample& s : samples_) {
      for (size_t i = 0; i < kGuids.size(); ++i) {
        const platform::WmiResult& r = s.results[i];
        if (r.status == STATUS_WMI_GUID_NOT_FOUND || r.status == STATUS_WMI_INSTANCE_NOT_FOUND) {
          EXPECT_TRUE(s.unplugged_by_end) << "block " << i << " went missing before the chip was unplugged";
          continue;
        }
        ASSERT_EQ(r.status, STATUS_SUCCESS) << "block " << i;
        ASSERT_EQ(r.size, kSizes[i]) << "block " << i;
        ASSERT_EQ(r.data.size(), kSizes[i]) << "block " << i;
        ++answered;
      }
      const std::vector<uint8_t>& name = s.results[0].data;
      if (!name.empty()) {
        EXPECT_EQ(name, (std::vector<uint8_t>{8, 0, 'C', 0, 'O', 0, 'M', 0, '3', 0}));
      }
      const std::vector<uint8_t>& comm = s.results[1].data;
      if (!comm.empty()) {
        const uint32_t baud = U32(comm, 0);
        EXPECT_TRUE(baud == 115200 || baud == 57600) << baud;
      }
      if (!s.results[2].data.empty()) {
        EXPECT_EQ(s.results[2].data, std::vector<uint8_t>(40, 0));
      }
      const std::vector<uint8_t>& perf = s.results[3].data;
      if (!perf.empty()) {
        // One open, no clear: the counters only grow.
        EXPECT_GE(U32(perf, 0), received);
        EXPECT_GE(U32(perf, 4), transmitted);
        received = U32(perf, 0);
        transmitted = U32(perf, 4);
      }
      const std::vector<uint8_t>& props = s.results[4].data;
      if (!props.empty()) {
        const uint32_t rx_queue = U32(props, 48);
        EXPECT_TRUE(rx_queue == 1024 || (s.after_unplug && rx_queue == 0)) << rx_queue;
      }
    }
    EXPECT_GT(answered, 0u) << "no query was answered";
    EXPECT_TRUE(std::any_of(samples_.begin(), samples_.end(), [](const Sample& s) { return s.after_unplug; }))
        << "no query came after the unplug";
  }

  std::atomic<bool> stop_{false};
  std::thread querier_;
  std::mutex mutex_;
  bool unplugged_ = false;
  std::vector<Sample> samples_;
};

class WmiRaceSeeds : public WmiRace, public testing::WithParamInterface<uint64_t> {
 protected:
  SeedReplay replay_{GetParam()};
};

TEST_P(WmiRaceSeeds, QueriesAgainstTrafficAndSurpriseRemoval) {
  platform::SystemConfig config;
  config.sim.seed = GetParam();
  config.sim.chaos = true;
  Scenario(config, GetParam());
}

TEST_P(WmiRaceSeeds, QueriesAcrossSleepStopAndRestart) {
  platform::SystemConfig config;
  config.sim.seed = GetParam();
  config.sim.chaos = true;
  TransitionsScenario(config, GetParam());
}

TEST_P(WmiRaceSeeds, QueriesWhileThePortOpensAndCloses) {
  platform::SystemConfig config;
  config.sim.seed = GetParam();
  config.sim.chaos = true;
  OpenCloseScenario(config, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Seeds, WmiRaceSeeds, ChaosSeeds(1, 24), SeedName);

class WmiRaceRealTime : public WmiRace, public testing::WithParamInterface<uint64_t> {};

TEST_P(WmiRaceRealTime, QueriesAgainstTrafficAndSurpriseRemoval) {
  SCOPED_TRACE("seed " + std::to_string(GetParam()));
  platform::SystemConfig config;
  config.executor = platform::ExecutorKind::kRealTime;
  Scenario(config, GetParam());
}

TEST_P(WmiRaceRealTime, QueriesAcrossSleepStopAndRestart) {
  SCOPED_TRACE("seed " + std::to_string(GetParam()));
  platform::SystemConfig config;
  config.executor = platform::ExecutorKind::kRealTime;
  TransitionsScenario(config, GetParam());
}

TEST_P(WmiRaceRealTime, QueriesWhileThePortOpensAndCloses) {
  SCOPED_TRACE("seed " + std::to_string(GetParam()));
  platform::SystemConfig config;
  config.executor = platform::ExecutorKind::kRealTime;
  OpenCloseScenario(config, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Runs, WmiRaceRealTime, testing::Range<uint64_t>(1, 4), SeedName);

}  // namespace
}  // namespace vortcom_test
