// A real ISO 9660 image made here with xorriso, carrying the upgrade
// scripts: the scripts taken out of it as upgrade-mn takes them, and run
// as the upgrade runs them. Where the kernel mounts ISO 9660, the image is
// mounted for real through a loop device, inside a private mount namespace
// of the test process; where it does not (a kernel built without isofs),
// "mount" and "umount" are stand-ins that copy the image's files out with
// xorriso and remove them again, and everything else runs for real. The
// loop mount itself is shown for real there with an ext4 image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "fixtures/file_text.h"
#include "fixtures/capture_stdout.h"
#include "fixtures/scoped_env.h"
#include "fixtures/stand_in_runner.h"
#include "fixtures/temp_dir.h"
#include "upgrade/upgrade_mn_installer.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

bool KernelMountsIso() {
  return testing::FileText("/proc/filesystems").find("iso9660") != std::string::npos;
}

// The current directory moved for the life of the object.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

constexpr char kUpgradeScript[] = "printf '%s\\n' \"$@\" > upgrade.words\necho upgraded\n";
constexpr char kCheckScript[] = "printf '%s\\n' \"$@\" > check.words\necho conditions met\n";

class IsoImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (std::system("command -v xorriso >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "xorriso is not installed (scripts/install-deps)";
    }
    image_ = MakeImage();
    ASSERT_FALSE(image_.empty());
    if (KernelMountsIso()) {
      EnterPrivateMountNamespace();
    } else {
      stand_ins_ = std::make_unique<testing::StandInRunner>();
      stand_ins_->AddProgram("mount",
                             "[ \"$1\" = -oloop ] || exit 2\n"
                             "[ \"$(blkid -p -o value -s TYPE \"$2\")\" = iso9660 ] &&\n"
                             "xorriso -osirrox on -indev \"$2\" -extract / \"$3\" >/dev/null 2>&1 "
                             "|| { echo \"mount: $3: wrong fs type\" >&2; exit 32; }\n");
      stand_ins_->AddProgram("umount", "find \"$1\" -mindepth 1 -delete\n");
      system_.emplace(System{stand_ins_.get(), nullptr, nullptr, nullptr});
    }
  }

  // nimvex.iso with scripts/nimvex-upgrade and scripts/check.
  std::string MakeImage() {
    tree_.Write("scripts/nimvex-upgrade", kUpgradeScript);
    tree_.Write("scripts/check", kCheckScript);
    tree_.Write("README", "Nimvex\n");
    std::string image = images_.Join("nimvex.iso");
    std::string make = "xorriso -as mkisofs -quiet -R -J -V NIMVEX -o '" + image + "' '" +
                       tree_.path() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(make.c_str()), 0) << make;
    return image;
  }

  // Mounts made from now on stay inside this process's own namespace.
  static void EnterPrivateMountNamespace() {
    static bool entered = false;
    if (entered) return;
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    entered = true;
  }

  // Nothing of an extraction is left: no directory, no mount.
  void ExpectNothingLeft() {
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
      if (entry.path().filename().string().rfind("nxdvd", 0) == 0) {
        ADD_FAILURE() << "left behind: " << entry.path();
      }
    }
    EXPECT_THAT(testing::FileText("/proc/self/mountinfo"), Not(HasSubstr("nxdvd")));
  }

  testing::TempDir tree_, images_, work_, tmp_;
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  std::unique_ptr<testing::StandInRunner> stand_ins_;
  std::optional<ScopedSystem> system_;
  std::string image_;
};

TEST_F(IsoImageTest, TheScriptsComeOutAndTheImageGoesAway) {
  Result<bool> iso = installerIsIso(image_);
  ASSERT_TRUE(iso);
  EXPECT_TRUE(*iso);
  InDirectory in(work_.path());
  Status st = extractUpgradeScript(image_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(testing::FileText(work_.Join("nimvex-upgrade")), kUpgradeScript);
  EXPECT_EQ(testing::FileText(work_.Join("check")), kCheckScript);
  ExpectNothingLeft();
}

TEST_F(IsoImageTest, TheImagesScriptsRunAsTheUpgradeRunsThem) {
  InDirectory in(work_.path());
  ASSERT_TRUE(extractUpgradeScript(image_));
  testing::CaptureStdout shown;
  Status checked = RunOnTerminal({"sudo", "bash", kIsoCheckScript, image_});
  ASSERT_TRUE(checked) << checked.error().message();
  UpgradeInstaller installer{image_, true, false, false, "pw 'x' $y"};
  Status upgraded = RunLocalUpgrade(LocalUpgradeCommand(installer, "198.51.100.1"));
  ASSERT_TRUE(upgraded) << upgraded.error().message();

  EXPECT_EQ(testing::FileText(work_.Join("check.words")), image_ + "\n");
  EXPECT_EQ(testing::FileText(work_.Join("upgrade.words")), image_ + "\n-P\npw 'x' $y\n-F\n");
  EXPECT_THAT(shown.text(), HasSubstr("conditions met\n"));
  EXPECT_THAT(shown.text(), HasSubstr("upgraded\n"));
}

// The real loop mount, in this process's private mount namespace, even
// where the kernel has no ISO 9660: an ext4 image with the same files.
TEST_F(IsoImageTest, ALoopMountForRealLeavesNothingMounted) {
  if (std::system("command -v mke2fs >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mke2fs";
  std::string disk = images_.Join("nimvex.img");
  std::string make =
      "mke2fs -q -F -t ext4 -d '" + tree_.path() + "' '" + disk + "' 4M >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  EnterPrivateMountNamespace();
  system_.reset();  // the real mount
  InDirectory in(work_.path());
  Status st = extractUpgradeScript(disk);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(testing::FileText(work_.Join("nimvex-upgrade")), kUpgradeScript);
  EXPECT_EQ(testing::FileText(work_.Join("check")), kCheckScript);
  ExpectNothingLeft();
}

TEST_F(IsoImageTest, AFileThatIsNoImageFailsTheMount) {
  std::string bogus = images_.Write("bogus.iso", std::string(4096, 'x'));
  InDirectory in(work_.path());
  Status st = extractUpgradeScript(bogus);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("mount ISO: exit status 32"));
  EXPECT_FALSE(std::filesystem::exists(work_.Join("nimvex-upgrade")));
  ExpectNothingLeft();
}

}  // namespace
}  // namespace nvx
