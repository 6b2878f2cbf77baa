/*
 * Checks the readers that take hardware and load figures from /proc and /sys style files, and the
 * helper that runs external tools. The readers take a root directory, so the tests point them at a
 * fixture tree, a temporary tree or a path that does not exist. Text parsers for device names, RAM
 * and GPU get their input as strings. Failure is reported through neutral values such as 0, an
 * empty string or found == false, and the tests pin those down.
 */
#include "telemetry/host_readers.h"

#include <gtest/gtest.h>

#include <sstream>

#include "telemetry/command_output.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::telemetry {
namespace {

// Built from the source directory given at compile time, so the tests find the fixtures from any
// working directory.
const std::string kRoot = std::string(QEL_SOURCE_DIR) + "/tests/telemetry/fixtures/host";

TEST(HostReaders, FixtureTree) {
  const auto cpu = read_cpu_times(kRoot);
  ASSERT_EQ(cpu.size(), 3u);  // stops at "intr"
  EXPECT_EQ(cpu[0].total, 1000u);
  EXPECT_EQ(cpu[0].idle, 800u);
  EXPECT_EQ(cpu[1].total, 500u);

  const auto mem = read_meminfo(kRoot);
  EXPECT_DOUBLE_EQ(mem.total_mb, 8000.0);
  EXPECT_DOUBLE_EQ(mem.used_mb, 4000.0);

  const auto net = read_net_totals(kRoot);
  EXPECT_EQ(net.rx_bytes, 3072u);  // "lo" skipped, "lo0" counted
  EXPECT_EQ(net.tx_bytes, 5120u);

  EXPECT_DOUBLE_EQ(read_temperature_c(kRoot), 52.5);
  EXPECT_EQ(read_cpu_model(kRoot), "Fixture CPU @ 3.00GHz");
  // Given a partition, the reader reports the model of the disk that holds it; a source that is no
  // block device, such as tmpfs, gives an empty string.
  EXPECT_EQ(read_block_device_model(kRoot, "/dev/nvme0n1p2"), "Fixture NVMe 1TB");
  EXPECT_EQ(read_block_device_model(kRoot, "/dev/sda3"), "FIXTURE SATA");
  EXPECT_EQ(read_block_device_model(kRoot, "tmpfs"), "");
}

TEST(HostReaders, MissingTreeGivesNeutralValues) {
  const std::string none = "/nonexistent-root";
  EXPECT_TRUE(read_cpu_times(none).empty());
  EXPECT_EQ(read_meminfo(none).total_mb, 0.0);
  EXPECT_EQ(read_net_totals(none).rx_bytes, 0u);
  EXPECT_EQ(read_temperature_c(none), 0.0);
  EXPECT_EQ(read_cpu_model(none), "");
  EXPECT_EQ(find_mount(none, "/srv").mount_point, "");
  EXPECT_FALSE(read_diskstats_by_name(none, "sda").found);
}

TEST(HostReaders, TemperatureFallsBackToZoneZeroWhenAllAreOutOfRange) {
  testing::TempDir dir;
  // The files hold thousandths of a degree. Both zones read too high to be believed, and the
  // result is zone 0's 155.0, not the higher 170.0 of zone 1.
  testing::write_file(dir.path() + "/sys/class/thermal/thermal_zone0/temp", "155000\n");
  testing::write_file(dir.path() + "/sys/class/thermal/thermal_zone1/temp", "170000\n");
  EXPECT_DOUBLE_EQ(read_temperature_c(dir.path()), 155.0);
}

TEST(HostReaders, MountPointTable) {
  // A mount point matches only on whole path components, and the longest match wins: "/srv/datax"
  // is not below "/srv/data" and falls through to "/". Trailing and doubled slashes make no
  // difference.
  const std::pair<const char*, const char*> cases[] = {
      {"/srv/data", "/srv/data"},          {"/srv/data/", "/srv/data"},
      {"/srv/data///blocks", "/srv/data"}, {"/srv/database/x", "/srv/database"},
      {"/srv/datax", "/"},                 {"/home/user", "/"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(find_mount(kRoot, path).mount_point, want) << path;
  EXPECT_EQ(find_mount(kRoot, "/srv/data/x").source, "/dev/nvme0n1p2");
}

TEST(HostReaders, DiskstatsByNumbersThenByName) {
  const std::string text =
      "   8       0 sda 100 0 2000 0 50 0 4000 0 0 0 0\n"
      "   8       3 sda3 10 0 200 0 5 0 400 0 0 0 0\n"
      "   9       9 short 1 2\n";
  std::istringstream in(text);
  // The device numbers win over the name: 8:3 picks the sda3 line with 200 and 400, although the
  // name asked for is "sda".
  auto by_numbers = find_diskstats_line(in, "sda", 8, 3);
  EXPECT_TRUE(by_numbers.found);
  EXPECT_EQ(by_numbers.read, 200u);
  EXPECT_EQ(by_numbers.written, 400u);
  // No line has the numbers 1:1, so the name decides. The sda line stands before the one found
  // above, so the function has to go back to the start of the stream it was given.
  auto by_name = find_diskstats_line(in, "sda", 1, 1);
  EXPECT_EQ(by_name.read, 2000u);
  // Name and numbers both match this line, but it has too few fields to hold the counters, so it
  // does not count as found.
  EXPECT_FALSE(find_diskstats_line(in, "short", 9, 9).found);
  EXPECT_FALSE(read_diskstats_by_name(kRoot, "").found);
  EXPECT_EQ(read_diskstats_by_name(kRoot, "nvme0n1").written, 8000u);
}

TEST(HostReaders, ParentDeviceNameTable) {
  // Trailing digits go first, then a "p" that follows a digit: "nvme0n1p2" becomes "nvme0n1p",
  // then "nvme0n1". In "p1" no digit stands before the "p", so it stays. Without trailing digits,
  // or with nothing left, the result is empty.
  const std::pair<const char*, const char*> cases[] = {
      {"nvme0n1p2", "nvme0n1"}, {"sda3", "sda"}, {"sda", ""}, {"mmcblk0p1", "mmcblk0"},
      {"nvme0n1", "nvme0n"},    {"p1", "p"},     {"123", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(parent_device_name(name), want) << name;
}

TEST(HostReaders, RamTypeFromUnindentedLinesOnly) {
  // The first Type line wins, so DDR5 is ignored. Type and speed are joined by a space, either may
  // be missing, and a carriage return at the line's end is dropped.
  EXPECT_EQ(parse_ram_type("Type: DDR4\nSpeed: 3200 MT/s\nType: DDR5\n"), "DDR4 3200 MT/s");
  EXPECT_EQ(parse_ram_type("Speed: 2400 MT/s\r\n"), "2400 MT/s");
  EXPECT_EQ(parse_ram_type("Memory Device\n\tType: DDR4\n\tSpeed: 3200 MT/s\n"), "");
  EXPECT_EQ(parse_ram_type(""), "");
}

TEST(HostReaders, GpuModelTable) {
  // The first display device in the list is taken, whether VGA or 3D controller, and only the text
  // after its class name is returned.
  EXPECT_EQ(parse_gpu_model("00:01.0 Host bridge: X\n"
                            "00:02.0 VGA compatible controller: Intel UHD 630\n"
                            "01:00.0 3D controller: NVIDIA T4\n"),
            "Intel UHD 630");
  EXPECT_EQ(parse_gpu_model("01:00.0 3D controller: NVIDIA T4\n"), "NVIDIA T4");
  EXPECT_EQ(parse_gpu_model("00:00.0 Host bridge: X\n"), "");
}

TEST(CommandOutput, RunsWithoutAShellAndSkipsMissingTools) {
  // A shell would expand these; an argument vector passes them verbatim.
  EXPECT_EQ(command_output({"echo", "$(id)", ";", "*"}), "$(id) ; *\n");
  EXPECT_EQ(command_output({"qel-no-such-tool-xyz"}), "");
  EXPECT_EQ(command_output({}), "");
  // The child runs with LC_ALL=C, which keeps tool output in one language for the parsers. The
  // shell is named explicitly here because something has to expand the variable.
  EXPECT_EQ(command_output({"sh", "-c", "echo $LC_ALL"}), "C\n");
}

TEST(CommandOutput, HungToolIsKilledAtTheTimeout) {
  // exec turns the shell into the sleep itself, so killing that one process also closes the pipe.
  // What was printed before the timeout is still returned.
  EXPECT_EQ(command_output({"sh", "-c", "echo partial; exec sleep 30"}, std::chrono::seconds(1)),
            "partial\n");
}

}  // namespace
}  // namespace qel::telemetry
