// The replacement of a key pair, run over a model file system under both hosts' rules: every
// call failing in turn, the process killed or the power lost before every call, and two runs
// interleaved step by step. Every row of the table has the same shape, and every check holds on
// every row.

#include "platform/replacement/transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "platform/replacement/temp_name.h"
#include "tests/support/model_fs.h"

namespace platform::fs {
namespace {

using model::Disk;
using model::Process;
using Plan = model::Process::Plan;

constexpr char kOldPrivate[] = "old private key\n";
constexpr char kOldPublic[] = "old public key\n";

std::string PrivateOf(std::uint32_t pid) {
  return "private key of run " + std::to_string(pid) + "\n";
}
std::string PublicOf(std::uint32_t pid) {
  return "public key of run " + std::to_string(pid) + "\n";
}

// Where the key files lie: in the store itself, or linked from it into a directory of secrets.
struct Layout {
  const char* name;
  bool linked;
  std::string store = "/p/static/keystore/";
  std::string key = "api";
  std::string privateName() const { return store + key + ".private.key"; }
  std::string publicName() const { return store + key + ".public.key"; }
  std::string privateFile() const { return (linked ? "/sec/" : store) + key + ".private.key"; }
  std::string publicFile() const { return (linked ? "/sec/" : store) + key + ".public.key"; }
  std::vector<std::string> dirs() const {
    return linked ? std::vector<std::string>{store, "/sec/"} : std::vector<std::string>{store};
  }

  void Build(Disk& disk, bool oldPair) const {
    disk.MakeDir("/p");
    disk.MakeDir("/p/static");
    disk.MakeDir(store);
    if (linked) {
      disk.MakeDir("/sec");
      disk.PutLink(privateName(), "../../../sec/" + key + ".private.key");
      disk.PutLink(publicName(), "../../../sec/" + key + ".public.key");
    }
    if (oldPair) {
      disk.PutFile(privateFile(), kOldPrivate, 0600);
      disk.PutFile(publicFile(), kOldPublic, 0644);
    }
  }
};

struct Row {
  const char* name;
  model::Options options;
  Layout layout;
};

std::string RowName(const testing::TestParamInfo<Row>& info) { return info.param.name; }
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const model::Options kPosix{.rules = model::Rules::kPosix};
const model::Options kPosixFat{.rules = model::Rules::kPosix, .hardLinks = false, .modes = false};
const model::Options kPosixNoLocks{.rules = model::Rules::kPosix, .locks = false};
const model::Options kWindows{.rules = model::Rules::kWindows};
const model::Options kWindowsFat{.rules = model::Rules::kWindows, .hardLinks = false};

const Row kRows[] = {
    {"Posix", kPosix, {"store", false}},
    {"PosixLinked", kPosix, {"linked", true}},
    {"PosixFat", kPosixFat, {"store", false}},
    {"PosixNoLocks", kPosixNoLocks, {"store", false}},
    {"Windows", kWindows, {"store", false}},
    {"WindowsLinked", kWindows, {"linked", true}},
    {"WindowsFat", kWindowsFat, {"store", false}},
};

struct Ran {
  Result<> result;
  std::size_t calls = 0;
  std::vector<std::string> said;
  std::vector<std::string> trace;
  std::vector<std::string> listed;  // what its listings of directories gave it
};

// The key pair of run `pid` staged as the tool stages it: the private key, then the public key.
Result<> StagePair(Replacement& files, const Layout& layout, std::uint32_t pid) {
  auto staged = files.Stage(layout.privateName(), PrivateOf(pid), 0600);
  if (staged) staged = files.Stage(layout.publicName(), PublicOf(pid), 0666);
  return staged;
}

// One run of the key pair's replacement by `process`, as the tool makes it: both staged, then
// committed.
Ran RunBy(Process& process, const Disk& disk, const Layout& layout) {
  Ran run;
  {
    Replacement files(process, disk.pathRules());
    run.result = StagePair(files, layout, process.ProcessId());
    if (run.result) run.result = files.Commit();
  }
  run.calls = process.calls();
  run.said = process.said();
  run.trace = process.trace();
  run.listed = process.listed();
  return run;
}

// One run of process `pid`, whose calls fail or stop as the plan says.
Ran RunOnce(Disk& disk, std::uint32_t pid, const Layout& layout, Plan plan = Plan::kNone,
            std::size_t at = 0, Failure kind = Failure::kOther,
            model::Scheduler* scheduler = nullptr, int who = 0, const std::string& call = "",
            std::size_t count = SIZE_MAX) {
  Process process(disk, pid);
  process.Set(plan, at, kind, call, count);
  process.Schedule(scheduler, who);
  return RunBy(process, disk, layout);
}

std::size_t CallsOfOneRun(const Row& row, bool oldPair) {
  Disk disk(row.options);
  row.layout.Build(disk, oldPair);
  return RunOnce(disk, 1, row.layout).calls;
}

// How many calls of each name one run makes.
std::map<std::string, std::size_t> CallNamesOfOneRun(const Row& row) {
  Disk disk(row.options);
  row.layout.Build(disk, true);
  std::map<std::string, std::size_t> names;
  for (const std::string& call : RunOnce(disk, 1, row.layout).trace) ++names[call];
  return names;
}

enum class Pair { kOld, kNew, kNewPrivateOldPublic, kNone, kOther };

const char* PairName(Pair pair) {
  switch (pair) {
    case Pair::kOld:
      return "the old pair";
    case Pair::kNew:
      return "a new pair";
    case Pair::kNewPrivateOldPublic:
      return "a new private key beside the old public key";
    case Pair::kNone:
      return "no key files";
    case Pair::kOther:
      return "a broken pair";
  }
  return "";
}

// What the two names hold: `pid`'s pair, or any run's when `pid` is 0.
Pair PairOf(const Disk& disk, const Layout& layout, std::uint32_t pid,
            std::string* what = nullptr) {
  const auto priv = disk.Read(layout.privateName());
  const auto pub = disk.Read(layout.publicName());
  if (what != nullptr)
    *what = "private: " + priv.value_or("(none)") + " public: " + pub.value_or("(none)");
  if (!priv && !pub) return Pair::kNone;
  if (priv == kOldPrivate && pub == kOldPublic) return Pair::kOld;
  if (!priv || !pub) return Pair::kOther;
  const auto runOf = [](const std::string& text, const std::string& prefix) -> std::uint32_t {
    if (!text.starts_with(prefix)) return 0;
    return static_cast<std::uint32_t>(std::stoul(text.substr(prefix.size())));
  };
  const std::uint32_t privRun = runOf(*priv, "private key of run ");
  const std::uint32_t pubRun = runOf(*pub, "public key of run ");
  if (privRun != 0 && privRun == pubRun && (pid == 0 || privRun == pid) &&
      *priv == PrivateOf(privRun) && *pub == PublicOf(pubRun)) {
    return Pair::kNew;
  }
  if (privRun != 0 && *priv == PrivateOf(privRun) && pub == kOldPublic)
    return Pair::kNewPrivateOldPublic;
  return Pair::kOther;
}

// No file that holds a private key may be read by others.
testing::AssertionResult PrivateKeysTheirOwnersAlone(const Disk& disk) {
  for (const auto& [path, data] : disk.Files()) {
    const bool secret = data == kOldPrivate || data.starts_with("private key of run");
    if (secret && (disk.ModeOf(path) & 077) != 0) {
      return testing::AssertionFailure() << path << " holds a private key and others may read it";
    }
  }
  return testing::AssertionSuccess();
}

// No file but the private key's own holds the old private key, unless `line` names it.
testing::AssertionResult OldPrivateKeyOnlyWhereSaid(const Disk& disk, const Layout& layout,
                                                    const std::string& line) {
  for (const auto& [path, data] : disk.Files()) {
    if (data != kOldPrivate || path == layout.privateFile()) continue;
    const std::string name = path.substr(path.rfind('/') + 1);
    if (line.find(name) == std::string::npos) {
      return testing::AssertionFailure() << path << " holds the old private key, and the line \""
                                         << line << "\" does not say so";
    }
  }
  return PrivateKeysTheirOwnersAlone(disk);
}

// Every file left in the layout's directories beside the key files is named by `line`.
testing::AssertionResult LeftOnlyWhereSaid(const Disk& disk, const Layout& layout,
                                           const std::string& line) {
  for (const std::string& dir : layout.dirs()) {
    for (const std::string& name : disk.Names(dir)) {
      if (name == "api.private.key" || name == "api.public.key") continue;
      if (!line.contains(name)) {
        return testing::AssertionFailure()
               << dir << name << " is left, and the line \"" << line << "\" does not say so";
      }
    }
  }
  return testing::AssertionSuccess();
}

// A line that says "a copy of <key file> is left as <kept>" tells the user that <kept> may go
// once the disk is healthy: it must not be the only copy of the old private key while the pair
// at the key files' names is not a whole new one.
testing::AssertionResult NeverAdvisedToDeleteTheOnlyCopy(const Disk& disk, const Layout& layout,
                                                         const std::string& line) {
  const std::string said = "; a copy of " + layout.privateName() + " is left as ";
  const std::size_t at = line.find(said);
  if (at == std::string::npos) return testing::AssertionSuccess();
  std::string kept = line.substr(at + said.size());
  kept = kept.substr(0, kept.find(';'));
  if (disk.Read(kept) != kOldPrivate || PairOf(disk, layout, 0) == Pair::kNew) {
    return testing::AssertionSuccess();
  }
  for (const auto& [path, data] : disk.Files()) {
    if (data == kOldPrivate && !kept.ends_with(path.substr(path.rfind('/')))) {
      return testing::AssertionSuccess();
    }
  }
  return testing::AssertionFailure() << "\"" << line << "\" lets the user delete " << kept
                                     << ", the only copy of the old private key";
}

// Every directory of the layout holds the key files and their links alone, and `saved`, an old
// key that a line named, where given.
testing::AssertionResult NothingElse(const Disk& disk, const Layout& layout,
                                     const std::string& saved = "") {
  for (const std::string& dir : layout.dirs()) {
    for (const std::string& name : disk.Names(dir)) {
      // `saved` as the line spells it, which may reach the directory through a link.
      const bool isSaved = !saved.empty() && saved.ends_with("/" + name);
      if (name != layout.key + ".private.key" && name != layout.key + ".public.key" && !isSaved) {
        return testing::AssertionFailure() << dir << name << " is left";
      }
    }
  }
  return testing::AssertionSuccess();
}

// Neither key file is hidden: a file that Windows made hidden takes a key file's name only once
// it is revealed, through the handle it was made with.
testing::AssertionResult KeyFilesShown(const Disk& disk, const Layout& layout) {
  for (const std::string& name : {layout.privateName(), layout.publicName()}) {
    if (disk.Hidden(name)) return testing::AssertionFailure() << name << " is hidden";
  }
  return testing::AssertionSuccess();
}

std::string Message(const Ran& run) { return run.result ? "success" : run.result.error().message; }

// An ordinary run after whatever came before: the store then holds its pair and nothing else.
void ExpectRepairedBy(Disk& disk, const Layout& layout, std::uint32_t pid,
                      const std::string& saved = "") {
  const Ran next = RunOnce(disk, pid, layout);
  ASSERT_TRUE(next.result) << next.result.error().message;
  std::string what;
  EXPECT_EQ(PairOf(disk, layout, pid, &what), Pair::kNew) << what;
  EXPECT_TRUE(NothingElse(disk, layout, saved));
  EXPECT_TRUE(KeyFilesShown(disk, layout));
  // An old key set aside for the user is theirs: no later run takes it.
  if (!saved.empty()) {
    EXPECT_EQ(disk.Read(saved), kOldPrivate) << saved << " went with the next run";
  }
}

class ReplacementModel : public testing::TestWithParam<Row> {};

constexpr Failure kFailures[] = {Failure::kOther,  Failure::kExists, Failure::kMissing,
                                 Failure::kDenied, Failure::kBusy,   Failure::kUnsupported,
                                 Failure::kTooLong};

// One way for calls to fail: the `at`th call (of the name `call`, where given) fails, or it and
// every later one (of that name) does.
struct Failing {
  Plan plan;
  std::size_t at;
  Failure kind;
  std::string call;
  std::size_t count = SIZE_MAX;  // calls that fail from `at` on, for a device that recovers
};

TEST_P(ReplacementModel, EveryCallFailingInTurnLeavesOnePairAndNoOldKeyUnsaid) {
  const Row& row = GetParam();
  const std::size_t calls = CallsOfOneRun(row, true);
  std::vector<Failing> failings;
  for (const Plan plan : {Plan::kFailOnce, Plan::kFailFrom}) {
    for (const Failure kind : kFailures) {
      for (std::size_t at = 0; at < calls; ++at) failings.push_back({plan, at, kind, ""});
    }
  }
  // A device that fails every call of one kind from some call on (strace's inject=rename:when=2+).
  for (const auto& [call, count] : CallNamesOfOneRun(row)) {
    for (std::size_t at = 0; at < count; ++at)
      failings.push_back({Plan::kFailFrom, at, Failure::kOther, call});
  }
  // Two renames in a row that fail, the public key's and the give-back: the old private key is
  // then set aside under a name of its own, which no later run takes for a leftover.
  for (std::size_t at = 0; at < CallNamesOfOneRun(row)["rename"]; ++at)
    failings.push_back({Plan::kFailFrom, at, Failure::kOther, "rename", 2});
  for (const Failing& failing : failings) {
    SCOPED_TRACE(testing::Message()
                 << (failing.plan == Plan::kFailOnce ? "call " : "from call ") << failing.at << " "
                 << failing.call << ", failure " << static_cast<int>(failing.kind)
                 << (failing.count == SIZE_MAX ? "" : ", for two calls"));
    Disk disk(row.options);
    row.layout.Build(disk, true);
    const Ran run = RunOnce(disk, 100, row.layout, failing.plan, failing.at, failing.kind, nullptr,
                            0, failing.call, failing.count);
    std::string what;
    const Pair pair = PairOf(disk, row.layout, 100, &what);
    // A device that dies between the renames can't take the new private key back: then the old
    // one is kept under the name that the line gives.
    const bool saysKept = Message(run).find(" is kept as ") != std::string::npos;
    if (run.result) {
      EXPECT_EQ(pair, Pair::kNew) << what;
    } else {
      EXPECT_TRUE(
          pair == Pair::kOld || pair == Pair::kNew ||
          (failing.plan == Plan::kFailFrom && saysKept && pair == Pair::kNewPrivateOldPublic))
          << PairName(pair) << " after \"" << Message(run) << "\": " << what;
    }
    EXPECT_TRUE(OldPrivateKeyOnlyWhereSaid(disk, row.layout, Message(run)));
    EXPECT_TRUE(LeftOnlyWhereSaid(disk, row.layout, Message(run)));
    EXPECT_TRUE(NeverAdvisedToDeleteTheOnlyCopy(disk, row.layout, Message(run)));
    EXPECT_TRUE(KeyFilesShown(disk, row.layout)) << Message(run);
    std::string saved;
    if (saysKept) {
      std::string kept = Message(run).substr(Message(run).find(" is kept as ") + 12);
      kept = kept.substr(0, kept.find(';'));
      EXPECT_EQ(disk.Read(kept), kOldPrivate) << Message(run);
      if (kept.ends_with(".old")) saved = kept;
      // A device that recovers lets the copy leave the leftovers' names.
      if (failing.count != SIZE_MAX) {
        EXPECT_TRUE(kept.ends_with(".old")) << Message(run);
      }
    }
    ExpectRepairedBy(disk, row.layout, 101, saved);
    if (HasFailure()) return;
  }
  std::printf("%s: %zu calls x %zu failures x 2 plans + %zu by call name = %zu failing runs\n",
              row.name, calls, std::size(kFailures),
              failings.size() - calls * std::size(kFailures) * 2, failings.size());
}

// A device lost in the middle of a rename (a FUSE file system whose daemon died): the rename
// happens, fails all the same, and so does every call after it. Or only its reply is lost (as
// NFS may lose one), and the device goes on. The line never lets the user delete the only copy
// of the old private key, and names every file left; a run that only lost a reply, and saw its
// file in place, succeeds; the next run on a healthy device repairs the store, and leaves an old
// key set aside alone.
TEST_P(ReplacementModel, ADeviceLostDuringARenameNeverLeavesTheOldKeyUnsaid) {
  const Row& row = GetParam();
  const std::size_t renames = CallNamesOfOneRun(row)["rename"];
  for (const Plan plan : {Plan::kDieDuring, Plan::kLostReply}) {
    for (std::size_t at = 0; at < renames; ++at) {
      for (const Failure kind : kFailures) {
        SCOPED_TRACE(testing::Message()
                     << (plan == Plan::kDieDuring ? "lost during" : "reply lost to") << " rename "
                     << at << ", failure " << static_cast<int>(kind));
        Disk disk(row.options);
        row.layout.Build(disk, true);
        const Ran run = RunOnce(disk, 100, row.layout, plan, at, kind);
        std::string what;
        const Pair pair = PairOf(disk, row.layout, 100, &what);
        // Only a host that tells a new file's identity sees that a rename happened.
        const bool seen = plan == Plan::kLostReply && row.options.rules == model::Rules::kPosix;
        EXPECT_EQ(run.result.has_value(), seen) << Message(run);
        EXPECT_TRUE(pair == Pair::kOld || pair == Pair::kNew ||
                    (pair == Pair::kNewPrivateOldPublic && Message(run).contains(" is kept as ")))
            << PairName(pair) << " after \"" << Message(run) << "\": " << what;
        EXPECT_TRUE(OldPrivateKeyOnlyWhereSaid(disk, row.layout, Message(run)));
        EXPECT_TRUE(LeftOnlyWhereSaid(disk, row.layout, Message(run)));
        EXPECT_TRUE(NeverAdvisedToDeleteTheOnlyCopy(disk, row.layout, Message(run)));
        std::string saved;
        if (const std::size_t kept = Message(run).find(" is kept as "); kept != std::string::npos) {
          saved = Message(run).substr(kept + 12);
          saved = saved.substr(0, saved.find(';'));
          EXPECT_EQ(disk.Read(saved), kOldPrivate) << Message(run);
          if (!saved.ends_with(".old")) saved.clear();
        }
        ExpectRepairedBy(disk, row.layout, 101, saved);
        if (HasFailure()) return;
      }
    }
  }
}

// A store that others may write (sticky, mode 1777 under POSIX rules, owned by root), with
// another user or process acting just before each call of a run: a link planted where the
// public key is still to come, a foreign leftover (another user's, or one a running foreign
// process holds), a reader that opens the old private key and keeps it open. Whatever the
// moment, nothing outside the store changes through a planted link, no file of another user
// holds a private key, no foreign file goes, and every file left is said.
TEST_P(ReplacementModel, AHostileStoreAtEveryStepGivesNothingAwayAndSaysWhatItLeaves) {
  const Row& row = GetParam();
  const bool posix = row.options.rules == model::Rules::kPosix;
  constexpr User kRoot = 0;
  constexpr User kOther = 65534;
  const std::size_t calls = CallsOfOneRun(row, true);
  const std::string victim = "/victim";
  enum class Act { kPlantedLink, kForeignLeftover, kHeldForeignLeftover, kReader };
  std::size_t runs = 0;
  for (const Act act :
       {Act::kPlantedLink, Act::kForeignLeftover, Act::kHeldForeignLeftover, Act::kReader}) {
    // Windows follows no link of its own accord, and knows no other users.
    if (!posix && (act == Act::kPlantedLink || act == Act::kForeignLeftover)) continue;
    for (std::size_t at = 0; at <= calls; ++at) {
      SCOPED_TRACE(testing::Message() << "act " << static_cast<int>(act) << " before call " << at);
      Disk disk(row.options);
      row.layout.Build(disk, act != Act::kPlantedLink);
      if (act == Act::kPlantedLink) disk.PutFile(row.layout.privateFile(), kOldPrivate, 0600);
      disk.PutFile(victim, "victim\n", 0644);
      disk.SetOwner(victim, kRoot);
      for (const std::string& dir : row.layout.dirs()) {
        if (!posix) break;
        disk.SetSticky(dir, true, true);
        disk.SetOwner(dir, kRoot);
      }
      const std::string targets = row.layout.dirs().back();
      const std::string foreign =
          targets + temporary::Name("api.private.key",
                                    model::NameForm(row.options.rules, "api.private.key"), 7, 1000,
                                    {255, !posix});
      Process attacker(disk, 7, 2);
      attacker.RunAs(kOther, false);
      Process reader(disk, 300, 3);
      Process runner(disk, 100);
      runner.BeforeEachCall([&](std::size_t k) {
        if (k != at) return;
        switch (act) {
          case Act::kPlantedLink:
            if (!disk.Read(row.layout.publicFile()) && disk.Names(targets).size() < 64) {
              disk.PutLink(row.layout.publicFile(), victim);
              disk.SetOwner(row.layout.publicFile(), kOther);
            }
            break;
          case Act::kForeignLeftover:
            disk.PutFile(foreign, "foreign\n", 0644);
            disk.SetOwner(foreign, kOther);
            break;
          case Act::kHeldForeignLeftover:
            std::ignore = attacker.Create(foreign, 0644, false);
            break;
          case Act::kReader:
            std::ignore = reader.OpenRead(row.layout.privateFile());
            break;
        }
      });
      const Ran run = RunBy(runner, disk, row.layout);
      ++runs;
      // Under Windows rules a name removed while another has the file open goes when it lets go.
      reader.End();
      EXPECT_EQ(disk.Read(victim), "victim\n") << Message(run);
      for (const auto& [path, data] : disk.Files()) {
        if (data == kOldPrivate || data.starts_with("private key of run")) {
          EXPECT_NE(disk.OwnerOf(path), kOther) << path << " is another user's and holds a key";
        }
      }
      if (act == Act::kForeignLeftover || act == Act::kHeldForeignLeftover) {
        if (at < calls) {
          EXPECT_TRUE(disk.Read(foreign)) << foreign << " went with the run: " << Message(run);
        }
      }
      std::string what;
      const Pair pair = PairOf(disk, row.layout, 100, &what);
      if (act == Act::kPlantedLink) {
        EXPECT_TRUE(!run.result || pair == Pair::kNew) << Message(run) << ": " << what;
      } else {
        EXPECT_TRUE(pair == Pair::kOld || pair == Pair::kNew) << PairName(pair) << ": " << what;
        EXPECT_TRUE(OldPrivateKeyOnlyWhereSaid(disk, row.layout, Message(run)));
      }
      const std::string foreignName = foreign.substr(foreign.rfind('/') + 1);
      std::string line = Message(run) + " " + foreignName;
      EXPECT_TRUE(LeftOnlyWhereSaid(disk, row.layout, line));
      if (HasFailure()) return;
    }
  }
  std::printf("%s: %zu runs in a hostile store\n", row.name, runs);
}

TEST_P(ReplacementModel, KilledBeforeAnyCallTheNextRunLeavesItsPairAlone) {
  const Row& row = GetParam();
  for (const bool oldPair : {true, false}) {
    const std::size_t calls = CallsOfOneRun(row, oldPair);
    for (std::size_t at = 0; at <= calls; ++at) {
      SCOPED_TRACE(testing::Message()
                   << "killed before call " << at << (oldPair ? "" : ", new store"));
      Disk disk(row.options);
      row.layout.Build(disk, oldPair);
      const Ran run = RunOnce(disk, 100, row.layout, Plan::kStop, at);
      std::string what;
      const Pair pair = PairOf(disk, row.layout, 100, &what);
      EXPECT_TRUE(
          pair == (oldPair ? Pair::kOld : Pair::kNone) || pair == Pair::kNew ||
          (oldPair && pair == Pair::kNewPrivateOldPublic) ||
          (!oldPair && disk.Read(row.layout.privateName()) && !disk.Read(row.layout.publicName())))
          << PairName(pair) << ": " << what;
      EXPECT_TRUE(KeyFilesShown(disk, row.layout));
      ExpectRepairedBy(disk, row.layout, 101);
      if (HasFailure()) return;
    }
    std::printf("%s: %zu kill points%s\n", row.name, calls + 1, oldPair ? "" : " (new store)");
  }
}

// A run that could not lock its store may have its old file replaced by another run between
// holding it and giving it a second name, and that name swept as a name of no one's before it is
// held: the name is then gone, not left, and the next is tried.
TEST_P(ReplacementModel, ASecondNameSweptAsItIsMadeIsNotSaidToBeLeft) {
  const Row& row = GetParam();
  // Under Windows rules a handle is the hold, and no name is held by itself.
  if (row.options.rules != model::Rules::kPosix || !row.options.hardLinks || !row.options.locks) {
    GTEST_SKIP() << "no second name is made, or none is held by its name";
  }
  Disk disk(row.options);
  row.layout.Build(disk, true);
  Process sweeper(disk, 200);
  Process runner(disk, 100);
  runner.Set(Plan::kFailOnce, 0, Failure::kOther, "flock");
  std::string swept;
  runner.BeforeEachCall([&](std::size_t) {
    const std::vector<std::string>& trace = runner.trace();
    if (!swept.empty() || trace.empty()) return;
    if (trace.back() == "open held" && std::ranges::count(trace, "link") == 0) {
      disk.PutFile(row.layout.privateFile(), kOldPrivate, 0600);
    } else if (trace.back() == "link") {
      const std::string dir =
          row.layout.privateFile().substr(0, row.layout.privateFile().rfind('/') + 1);
      for (const std::string& name : disk.Names(dir)) {
        if (dir + name == row.layout.privateFile() || disk.Read(dir + name) != kOldPrivate)
          continue;
        ASSERT_TRUE(sweeper.RemoveUnheld(dir + name)) << name;
        swept = name;
      }
    }
  });
  const Ran run = RunBy(runner, disk, row.layout);
  ASSERT_FALSE(swept.empty()) << "no second name was swept";
  ASSERT_TRUE(run.result) << Message(run);
  std::string what;
  EXPECT_EQ(PairOf(disk, row.layout, 100, &what), Pair::kNew) << what;
  EXPECT_TRUE(NothingElse(disk, row.layout));
}

// What a power loss may keep of one directory's changes since its last flush: a prefix of
// them, and any of the removals of names after it.
struct Kept {
  std::size_t prefix = 0;
  std::set<std::size_t> removals;
};

std::vector<Kept> WaysToKeep(std::size_t pending, const std::vector<std::size_t>& removals) {
  std::vector<Kept> ways;
  for (std::size_t prefix = 0; prefix <= pending; ++prefix) {
    std::vector<std::size_t> later;
    for (const std::size_t r : removals) {
      if (r >= prefix) later.push_back(r);
    }
    for (std::size_t subset = 0; subset < (std::size_t{1} << later.size()); ++subset) {
      Kept kept{prefix, {}};
      for (std::size_t i = 0; i < later.size(); ++i) {
        if ((subset >> i & 1) != 0) kept.removals.insert(later[i]);
      }
      ways.push_back(kept);
    }
  }
  return ways;
}

TEST_P(ReplacementModel, PowerLostBeforeAnyCallLeavesWhatLastedAndTheNextRunRepairsIt) {
  const Row& row = GetParam();
  const std::size_t calls = CallsOfOneRun(row, true);
  std::size_t crashes = 0;
  for (std::size_t at = 0; at <= calls; ++at) {
    // How many of each directory's changes since its last flush the disk keeps: any prefix,
    // and any removal after it, as a file system may make a removal last before a rename made
    // before it.
    std::vector<std::pair<std::string, std::vector<Kept>>> dirs;
    bool succeeded = false;
    {
      Disk disk(row.options);
      row.layout.Build(disk, true);
      succeeded = RunOnce(disk, 100, row.layout, Plan::kStop, at).result.has_value();
      for (const auto& [dir, count] : disk.Pending()) {
        dirs.emplace_back(dir, WaysToKeep(count, disk.PendingRemovals(dir)));
      }
    }
    std::vector<std::size_t> way(dirs.size(), 0);
    while (true) {
      std::map<std::string, std::size_t> keep;
      std::map<std::string, std::set<std::size_t>> removals;
      for (std::size_t i = 0; i < dirs.size(); ++i) {
        keep[dirs[i].first] = dirs[i].second[way[i]].prefix;
        removals[dirs[i].first] = dirs[i].second[way[i]].removals;
      }
      SCOPED_TRACE(testing::Message()
                   << "power lost before call " << at << ", " << testing::PrintToString(keep)
                   << " changes kept, and the removals " << testing::PrintToString(removals));
      Disk disk(row.options);
      row.layout.Build(disk, true);
      const Ran run = RunOnce(disk, 100, row.layout, Plan::kStop, at);
      disk.PowerLoss(keep, removals);
      ++crashes;
      std::string what;
      const Pair pair = PairOf(disk, row.layout, 100, &what);
      if (succeeded) {
        EXPECT_EQ(pair, Pair::kNew) << "the run said it had succeeded: " << what;
      } else {
        EXPECT_TRUE(pair == Pair::kOld || pair == Pair::kNew || pair == Pair::kNewPrivateOldPublic)
            << PairName(pair) << ": " << what;
      }
      // Half a new pair is no pair: the old private key must still be there to go back to.
      if (pair == Pair::kNewPrivateOldPublic) {
        EXPECT_TRUE(std::ranges::any_of(disk.Files(), [](const auto& file) {
          return file.second == kOldPrivate;
        })) << "the new private key beside the old public key, and the old private key lost";
      }
      EXPECT_TRUE(PrivateKeysTheirOwnersAlone(disk));
      EXPECT_TRUE(KeyFilesShown(disk, row.layout));
      ExpectRepairedBy(disk, row.layout, 101);
      if (HasFailure()) return;
      std::size_t i = 0;
      while (i < way.size() && way[i] + 1 == dirs[i].second.size()) way[i++] = 0;
      if (i == way.size()) break;
      ++way[i];
    }
  }
  std::printf("%s: %zu crash points, %zu power losses\n", row.name, calls + 1, crashes);
}

// Two runs on their own threads, one call at a time in the order `scheduler` gives: an ordinary
// run of `a` as process 100, and `second`, which runs as the scheduler's second.
std::pair<Ran, Ran> Interleaved(Disk& disk, const Layout& a, model::Scheduler& scheduler,
                                const std::function<Ran()>& second) {
  std::pair<Ran, Ran> runs;
  std::thread first([&] {
    scheduler.Join(0);
    runs.first = RunOnce(disk, 100, a, Plan::kNone, 0, Failure::kOther, &scheduler, 0);
    scheduler.Leave(0);
  });
  std::thread other([&] {
    scheduler.Join(1);
    runs.second = second();
    scheduler.Leave(1);
  });
  first.join();
  other.join();
  return runs;
}

// The same with an ordinary run of `b` as process 200 for the second.
std::pair<Ran, Ran> Interleaved(Disk& disk, const Layout& a, const Layout& b,
                                model::Scheduler& scheduler) {
  return Interleaved(disk, a, scheduler, [&] {
    return RunOnce(disk, 200, b, Plan::kNone, 0, Failure::kOther, &scheduler, 1);
  });
}

testing::AssertionResult BothSucceededWithOnePair(const Disk& disk, const Layout& layout,
                                                  const std::pair<Ran, Ran>& runs) {
  if (!runs.first.result || !runs.second.result) {
    return testing::AssertionFailure() << "runs ended with \"" << Message(runs.first) << "\" and \""
                                       << Message(runs.second) << "\"";
  }
  std::string what;
  if (PairOf(disk, layout, 0, &what) != Pair::kNew) return testing::AssertionFailure() << what;
  return NothingElse(disk, layout);
}

TEST_P(ReplacementModel, TwoRunsInterleavedAtEveryPairOfStepsLeaveOneMatchingPair) {
  const Row& row = GetParam();
  if (!row.options.locks) GTEST_SKIP() << "runs that can't lock must not overlap";
  const std::size_t calls = CallsOfOneRun(row, true);
  std::size_t schedules = 0;
  // The first run makes its first i calls, the second its first j, and then they take turns:
  // every pair of prefixes, so that each step of one run meets each step of the other.
  for (std::size_t i = 0; i <= calls; ++i) {
    for (std::size_t j = 0; j <= calls; ++j) {
      SCOPED_TRACE(testing::Message() << "first run " << i << " calls, second " << j);
      std::vector<int> turns(i, 0);
      turns.insert(turns.end(), j, 1);
      model::Scheduler scheduler(turns, std::nullopt);
      Disk disk(row.options);
      row.layout.Build(disk, true);
      const auto runs = Interleaved(disk, row.layout, row.layout, scheduler);
      ++schedules;
      ASSERT_TRUE(BothSucceededWithOnePair(disk, row.layout, runs));
    }
  }
  constexpr unsigned kRandom = 300;
  for (unsigned seed = 0; seed < kRandom; ++seed) {
    SCOPED_TRACE(testing::Message() << "random schedule " << seed);
    model::Scheduler scheduler({}, seed);
    Disk disk(row.options);
    row.layout.Build(disk, true);
    const auto runs = Interleaved(disk, row.layout, row.layout, scheduler);
    ++schedules;
    ASSERT_TRUE(BothSucceededWithOnePair(disk, row.layout, runs));
  }
  std::printf("%s: %zu schedules of two runs\n", row.name, schedules);
}

INSTANTIATE_TEST_SUITE_P(BothHosts, ReplacementModel, testing::ValuesIn(kRows), RowName);

// --- Cases of one shape each -----------------------------------------------------------------

// Two key stores whose key files are linked into one directory of secrets, as the same files:
// the runs of both take turns there.
TEST(ReplacementModelCases, StoresLinkedIntoOneDirectoryTakeTurnsThere) {
  const Layout one{"one", true, "/p/static/keystore/"};
  const Layout two{"two", true, "/q/static/keystore/"};
  for (const model::Options& options : {kPosix, kWindows}) {
    for (unsigned seed = 0; seed < 300; ++seed) {
      SCOPED_TRACE(testing::Message() << "random schedule " << seed);
      Disk disk(options);
      one.Build(disk, true);
      disk.MakeDir("/q");
      disk.MakeDir("/q/static");
      disk.MakeDir(two.store);
      disk.PutLink(two.privateName(), "../../../sec/api.private.key");
      disk.PutLink(two.publicName(), "../../../sec/api.public.key");
      model::Scheduler scheduler({}, seed);
      const auto runs = Interleaved(disk, one, two, scheduler);
      ASSERT_TRUE(BothSucceededWithOnePair(disk, one, runs));
    }
  }
}

// A run whose lock fails beside one that holds it: they may mix their pairs, which the line
// warns of, but the locked run never takes the other's staged files for leftovers, even when its
// sweep finds them there.
TEST(ReplacementModelCases, ALockedRunLeavesTheFilesOfARunningUnlockedOneAlone) {
  const Layout store{"store", false};
  std::size_t sweepsBesideStagedFiles = 0;
  for (unsigned seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(testing::Message() << "random schedule " << seed);
    Disk disk(kPosix);
    store.Build(disk, true);
    model::Scheduler scheduler({}, seed);
    // The second run's first lock call fails as on a file system without locks.
    const auto runs = Interleaved(disk, store, scheduler, [&] {
      Ran run;
      Process process(disk, 200);
      process.Schedule(&scheduler, 1);
      {
        Replacement files(process, disk.pathRules());
        run.result = files.Stage(store.privateName(), PrivateOf(200), 0600);
        if (run.result) run.result = files.Stage(store.publicName(), PublicOf(200), 0666);
        // The lock is the next call.
        process.Set(Plan::kFailOnce, process.calls(), Failure::kUnsupported);
        if (run.result) run.result = files.Commit();
      }
      run.said = process.said();
      return run;
    });
    ASSERT_TRUE(runs.first.result) << Message(runs.first);
    ASSERT_TRUE(runs.second.result) << Message(runs.second);
    ASSERT_EQ(runs.second.said.size(), 1u);
    EXPECT_EQ(runs.second.said[0],
              "pairforge: cannot lock /p/static/keystore/ (injected fault); runs that replace key "
              "files there must not overlap\n");
    if (std::ranges::any_of(runs.first.listed, [](const std::string& name) {
          const auto parsed = temporary::Parse(name);
          return parsed && parsed->pid == 200;
        })) {
      ++sweepsBesideStagedFiles;
    }
  }
  // Schedules in which the locked run never saw the other's files would prove nothing.
  EXPECT_GT(sweepsBesideStagedFiles, 0u);
  std::printf("%zu of 300 sweeps found the unlocked run's staged files\n", sweepsBesideStagedFiles);
}

// The line names the holder by its process id where the waiting run can see it (in the
// holder's pid namespace), and says how to find it where it can't.
TEST(ReplacementModelCases, ARunBehindAHeldLockSaysWhatItWaitsFor) {
  const Layout store{"store", false};
  for (const int ns : {0, 1}) {
    SCOPED_TRACE(ns == 0 ? "one pid namespace" : "two pid namespaces");
    Disk disk(kPosix);
    store.Build(disk, true);
    // The first run takes the lock and is held there (its turn never comes back until the
    // second has asked twice); the second waits, and says so once.
    model::Scheduler scheduler({}, std::nullopt);
    const auto runs = Interleaved(disk, store, scheduler, [&] {
      Process second(disk, 200, ns);
      second.Schedule(&scheduler, 1);
      return RunBy(second, disk, store);
    });
    std::vector<std::string> said = runs.first.said;
    said.insert(said.end(), runs.second.said.begin(), runs.second.said.end());
    ASSERT_TRUE(BothSucceededWithOnePair(disk, store, runs));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], ns == 0 ? "pairforge: waiting for another run that replaces key files in "
                                 "/p/static/keystore/ (held by process 100)\n"
                               : "pairforge: waiting for another run that replaces key files in "
                                 "/p/static/keystore/ (find it with holders of "
                                 "/p/static/keystore/)\n");
  }
}

// An absent file reached by two spellings is one file: refused before anything is written.
TEST(ReplacementModelCases, AnAbsentFileByTwoSpellingsIsRefusedAsOne) {
  struct Case {
    const char* name;
    const char* privateLink;  // nothing: the private key's own name
    const char* publicLink;
  };
  const Case cases[] = {
      {"PublicLinkedToTheAbsentPrivate", nullptr, "./api.private.key"},
      {"BothLinkedByTwoSpellings", "../../../sec/k", "../../../p/../sec/./k"},
  };
  for (const model::Options& options : {kPosix, kWindows}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Disk disk(options);
      Layout store{"store", false};
      store.Build(disk, false);
      disk.MakeDir("/sec");
      if (c.privateLink != nullptr) disk.PutLink(store.privateName(), c.privateLink);
      disk.PutLink(store.publicName(), c.publicLink);
      const auto before = disk.Files();
      {
        Process process(disk, 100);
        Replacement files(process, disk.pathRules());
        ASSERT_TRUE(files.Stage(store.privateName(), PrivateOf(100), 0600));
        const auto refused = files.Stage(store.publicName(), PublicOf(100), 0666);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message,
                  "open " + store.publicName() + ": same file as " + store.privateName());
      }
      EXPECT_EQ(disk.Files(), before);
    }
  }
}

// A run's commit that fails after another run has put its pair in place, where none was when
// the first run staged: the other run's pair is what it gives back.
TEST(ReplacementModelCases, APairPutInPlaceMeanwhileIsWhatAFailedCommitGivesBack) {
  const Layout store{"store", false};
  for (const model::Options& options : {kPosix, kWindows, kPosixFat}) {
    Disk disk(options);
    store.Build(disk, false);
    Process first(disk, 100);
    Replacement files(first, disk.pathRules());
    ASSERT_TRUE(files.Stage(store.privateName(), PrivateOf(100), 0600));
    ASSERT_TRUE(files.Stage(store.publicName(), PublicOf(100), 0666));
    ASSERT_TRUE(RunOnce(disk, 200, store).result);
    // The second rename of the commit, the public key's, fails.
    first.Set(Plan::kFailOnce, 1, Failure::kOther, "rename");
    ASSERT_FALSE(files.Commit());
    std::string what;
    EXPECT_EQ(PairOf(disk, store, 200, &what), Pair::kNew) << what;
  }
}

// Two runs whose files lie in the same two directories, in crossed order: they take the locks
// in one order, and neither waits for the other for ever.
TEST(ReplacementModelCases, RunsLockSeveralDirectoriesInOneOrder) {
  const Layout one{"one", false, "/s1/"};
  const Layout two{"two", false, "/s2/"};
  for (unsigned seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE(testing::Message() << "random schedule " << seed);
    Disk disk(kPosix);
    for (const char* dir : {"/s1", "/s2", "/x", "/y"}) disk.MakeDir(dir);
    disk.PutLink(one.privateName(), "../x/one.private.key");
    disk.PutLink(one.publicName(), "../y/one.public.key");
    disk.PutLink(two.privateName(), "../y/two.private.key");
    disk.PutLink(two.publicName(), "../x/two.public.key");
    model::Scheduler scheduler({}, seed);
    const auto runs = Interleaved(disk, one, two, scheduler);
    ASSERT_TRUE(runs.first.result) << Message(runs.first);
    ASSERT_TRUE(runs.second.result) << Message(runs.second);
    for (const auto& said : {runs.first.said, runs.second.said}) {
      for (const std::string& line : said) EXPECT_FALSE(line.contains("cannot lock")) << line;
    }
  }
}

// Two runs of one key name with one process id, in two pid namespaces (two containers sharing
// a store): at every pair of steps and in random schedules, neither takes the other's files for
// a dead run's, and they take turns as any two runs do.
TEST(ReplacementModelCases, RunsOfOneIdInTwoPidNamespacesTakeTurns) {
  const Layout store{"store", false};
  for (const model::Options& options : {kPosix, kWindows}) {
    SCOPED_TRACE(options.rules == model::Rules::kWindows ? "Windows" : "POSIX");
    const std::size_t calls = CallsOfOneRun({"store", options, store}, true);
    std::vector<std::vector<int>> schedules;
    for (std::size_t i = 0; i <= calls; ++i) {
      for (std::size_t j = 0; j <= calls; ++j) {
        std::vector<int> turns(i, 0);
        turns.insert(turns.end(), j, 1);
        schedules.push_back(turns);
      }
    }
    for (std::size_t n = 0; n < schedules.size() + 300; ++n) {
      const bool drawn = n >= schedules.size();
      SCOPED_TRACE(testing::Message() << (drawn ? "random schedule " : "schedule ") << n);
      model::Scheduler scheduler(drawn ? std::vector<int>{} : schedules[n],
                                 drawn ? std::optional<unsigned>(n) : std::nullopt);
      Disk disk(options);
      store.Build(disk, true);
      const auto runs = Interleaved(disk, store, scheduler, [&] {
        Process peer(disk, 100, 1);
        peer.Schedule(&scheduler, 1);
        return RunBy(peer, disk, store);
      });
      ASSERT_TRUE(BothSucceededWithOnePair(disk, store, runs));
    }
  }
}

// Two runs whose key names are two spellings of one name where the file system takes them for one
// (Cyrillic in small letters and in capitals, under Windows rules): they replace the same files,
// and so take turns at every pair of steps as runs of one name do, leaving one matching pair and
// nothing else. Under POSIX rules they are two keys, each left whole.
TEST(ReplacementModelCases, RunsOfTwoSpellingsOfOneNameTakeTurnsWhereTheyAreOne) {
  Layout small{"small", false};
  small.key = "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87";  // ключ
  Layout capital{"capital", false};
  capital.key = "\xd0\x9a\xd0\x9b\xd0\xae\xd0\xa7";  // КЛЮЧ
  for (const model::Options& options : {kPosix, kWindows}) {
    const bool windows = options.rules == model::Rules::kWindows;
    SCOPED_TRACE(windows ? "Windows" : "POSIX");
    const std::size_t calls = CallsOfOneRun({"small", options, small}, true);
    for (std::size_t n = 0; n < (calls + 1) * (calls + 1) + 100; ++n) {
      const bool drawn = n >= (calls + 1) * (calls + 1);
      std::vector<int> turns(drawn ? 0 : n / (calls + 1), 0);
      if (!drawn) turns.insert(turns.end(), n % (calls + 1), 1);
      SCOPED_TRACE(testing::Message() << (drawn ? "random schedule " : "schedule ") << n);
      model::Scheduler scheduler(turns, drawn ? std::optional<unsigned>(n) : std::nullopt);
      Disk disk(options);
      small.Build(disk, true);
      if (!windows) {
        disk.PutFile(capital.privateFile(), kOldPrivate, 0600);
        disk.PutFile(capital.publicFile(), kOldPublic, 0644);
      }
      const auto runs = Interleaved(disk, small, capital, scheduler);
      ASSERT_TRUE(runs.first.result) << Message(runs.first);
      ASSERT_TRUE(runs.second.result) << Message(runs.second);
      std::string what;
      ASSERT_EQ(PairOf(disk, small, windows ? 0 : 100, &what), Pair::kNew) << what;
      if (!windows) {
        ASSERT_EQ(PairOf(disk, capital, 200, &what), Pair::kNew) << what;
      }
      // Under Windows rules the capitals' names are the same files.
      if (windows) {
        ASSERT_EQ(PairOf(disk, capital, 0, &what), Pair::kNew) << what;
      }
      // The key files and nothing else, spelled as the last run that renamed them spelled them:
      // one pair where the spellings are one name, two where they are two.
      const std::vector<std::string> names = disk.Names(small.store);
      ASSERT_EQ(names.size(), windows ? 2u : 4u) << testing::PrintToString(names);
      for (const std::string& name : names) {
        const bool ofAPair = std::ranges::any_of(
            std::vector<const Layout*>{&small, &capital}, [&](const Layout* layout) {
              return name == layout->key + ".private.key" || name == layout->key + ".public.key";
            });
        EXPECT_TRUE(ofAPair) << name;
      }
    }
  }
}

// --- What the transaction decides for itself ---------------------------------------------------

// What a run left when it was killed goes with the next run that replaces the same key files,
// and nothing else does: not a file of a run still running, not what was left for another key
// file, even one whose name starts the same or differs only in case where case counts, nor a
// user's file.
TEST(ReplacementModelCases, TheSweepTakesOnlyWhatDeadRunsLeftForItsOwnKeyFiles) {
  const Layout store{"store", false};
  const NameLimit limit{255, false};
  struct Case {
    const char* name;
    std::string file;
    bool posixRemoves;
    bool windowsRemoves;
  };
  // Process 77 has ended; 300 still runs, and so does a process 100 of another pid namespace,
  // which has the sweeping run's own id: what they hold stays. A dead run's file of the sweeping
  // run's id goes like any other.
  for (const model::Options& options : {kPosix, kWindows}) {
    const bool windows = options.rules == model::Rules::kWindows;
    // The names as a run on this disk makes them.
    const auto name = [&](const std::string& base, std::uint32_t pid, std::uint32_t serial) {
      return temporary::Name(base, model::NameForm(options.rules, base), pid, serial, limit);
    };
    const Case cases[] = {
        {"ItsPrivateKeys", name("api.private.key", 77, 1), true, true},
        {"ItsPublicKeys", name("api.public.key", 77, 2), true, true},
        {"ItsOldKeySetAside",
         temporary::Saved("api.private.key", model::NameForm(options.rules, "api.private.key"), 77,
                          3, limit),
         false, false},
        {"ARunningRuns", name("api.private.key", 300, 4), false, false},
        {"AnotherKeys", name("web.private.key", 77, 5), false, false},
        {"ALongerKeyName", name("api.private.key.b", 77, 6), false, false},
        {"AnotherCase", name("API.private.key", 77, 7), false, true},
        {"AUsersFile", ".api.private.key.tmp", false, false},
        {"ADeadRunsOfItsOwnId", name("api.private.key", 100, 8), true, true},
        {"ARunningRunsOfItsOwnId", name("api.public.key", 100, 9), false, false},
    };
    Disk disk(options);
    store.Build(disk, true);
    Process running(disk, 300);
    Process sameId(disk, 100, 1);
    for (const Case& c : cases) {
      // A running process holds what it made for as long as it has it open.
      Process* maker = std::string_view(c.name) == "ARunningRuns"             ? &running
                       : std::string_view(c.name) == "ARunningRunsOfItsOwnId" ? &sameId
                                                                              : nullptr;
      if (maker != nullptr) {
        ASSERT_TRUE(maker->Create(store.store + c.file, 0600, true));
      } else {
        disk.PutFile(store.store + c.file, "left\n");
      }
    }
    ASSERT_TRUE(RunOnce(disk, 100, store).result);
    const auto names = disk.Names(store.store);
    for (const Case& c : cases) {
      const bool removed = std::ranges::find(names, c.file) == names.end();
      EXPECT_EQ(removed, windows ? c.windowsRemoves : c.posixRemoves)
          << (windows ? "Windows: " : "POSIX: ") << c.name << " " << c.file;
    }
  }
}

// What a killed run left for another spelling of the key files' names goes with the next run
// exactly where the file system takes that spelling for the same name: under Windows rules for
// every letter that Windows upcases, Cyrillic too, and also where the temporary names are cut to
// the same front; under POSIX rules never.
TEST(ReplacementModelCases, TheSweepComparesNamesAsTheFileSystemDoes) {
  const std::string cut(236, 'k');
  struct Case {
    const char* name;
    std::string key;   // the run's
    std::string left;  // the killed run's
    bool posixRemoves;
    bool windowsRemoves;
  };
  const Case cases[] = {
      {"TheSameSpelling", "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87",
       true, true},
      {"CyrillicInAnotherCase", "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87",
       "\xd0\x9a\xd0\x9b\xd0\xae\xd0\xa7", false, true},  // ключ, КЛЮЧ
      {"CutNamesInAnotherCase", cut + "api", cut + "API", false, true},
      {"CutNamesOfAnotherKey", cut + "api", cut + "apj", false, false},
  };
  for (const model::Options& options : {kPosix, kWindows}) {
    const bool windows = options.rules == model::Rules::kWindows;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (windows ? "Windows: " : "POSIX: ") << c.name);
      Layout store{"store", false};
      store.key = c.key;
      Disk disk(options);
      store.Build(disk, true);
      // Killed in its commit, with both its files staged and, where the old pair is its own, the
      // old private key's second name made.
      Layout killed = store;
      killed.key = c.left;
      {
        Process process(disk, 77);
        process.Set(Plan::kStop, 0, Failure::kOther, "rename");
        ASSERT_FALSE(RunBy(process, disk, killed).result);
      }
      const auto leftovers = [&] {
        std::size_t n = 0;
        for (const std::string& name : disk.Names(store.store)) n += temporary::Parse(name) ? 1 : 0;
        return n;
      };
      const std::size_t left = leftovers();
      ASSERT_GE(left, 2u);
      ASSERT_TRUE(RunOnce(disk, 100, store).result);
      EXPECT_EQ(leftovers(), (windows ? c.windowsRemoves : c.posixRemoves) ? 0u : left);
    }
  }
}

// A new file is hidden while it is staged, under Windows rules by an attribute that only its
// own handle takes away again, and the key files never are.
TEST(ReplacementModelCases, AStagedFileIsHiddenUntilItTakesItsName) {
  const Layout store{"store", false};
  for (const model::Options& options : {kPosix, kWindows}) {
    const bool windows = options.rules == model::Rules::kWindows;
    SCOPED_TRACE(windows ? "Windows" : "POSIX");
    Disk disk(options);
    store.Build(disk, true);
    Process process(disk, 100);
    {
      Replacement files(process, disk.pathRules());
      ASSERT_TRUE(StagePair(files, store, 100));
      std::size_t staged = 0;
      for (const std::string& name : disk.Names(store.store)) {
        if (!temporary::Parse(name)) continue;
        ++staged;
        // A dot name is all that hides it on POSIX.
        EXPECT_EQ(disk.Hidden(store.store + name), windows) << name;
        EXPECT_TRUE(name.starts_with('.')) << name;
      }
      EXPECT_EQ(staged, 2u);
      ASSERT_TRUE(files.Commit());
    }
    EXPECT_TRUE(KeyFilesShown(disk, store));
    EXPECT_TRUE(NothingElse(disk, store));
  }
}

// Windows keeps a read-only or hidden file from being replaced: such a key file is refused
// before anything is written, and the line says which mark keeps it, whether the file could be
// opened (an administrator under Wine) or not.
TEST(ReplacementModelCases, AKeyFileMarkedReadOnlyOrHiddenIsRefusedWithTheMark) {
  const Layout store{"store", false};
  struct Case {
    const char* name;
    Marks marks;
    bool openDenied;
    std::string text;
  };
  const Case cases[] = {
      {"ReadOnly", {true, false}, false, "access denied (the file is read-only)"},
      {"Hidden", {false, true}, false, "access denied (the file is hidden)"},
      {"Both", {true, true}, false, "access denied (the file is read-only and hidden)"},
      {"ReadOnlyAndNotOpened", {true, false}, true, "injected fault (the file is read-only)"},
      {"UnmarkedAndNotOpened", {false, false}, true, "injected fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk disk(kWindows);
    store.Build(disk, true);
    disk.SetMarks(store.privateFile(), c.marks);
    const auto before = disk.Files();
    Process process(disk, 100);
    if (c.openDenied) process.Set(Plan::kFailOnce, 0, Failure::kDenied, "probe");
    Replacement files(process, disk.pathRules());
    const auto refused = files.Stage(store.privateName(), PrivateOf(100), 0600);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "open " + store.privateName() + ": " + c.text);
    EXPECT_EQ(disk.Files(), before);
  }
}

// Names that reach no file of their own under Windows rules are refused before any call: a
// device, a stream of another file, a name longer than Windows takes. Elsewhere they are names
// like any other.
TEST(ReplacementModelCases, NamesThatReachNoFileAreRefusedBeforeAnyCall) {
  const std::string store = "/p/static/keystore/";
  std::string accented;
  for (int i = 0; i < 244; ++i) accented += "\xc3\xa9";  // é: two bytes, one UTF-16 unit
  struct Case {
    const char* name;
    std::string file;
    std::string text;
  };
  const Case cases[] = {
      {"Device", store + "nul.private.key", "not a regular file"},
      {"Stream", store + "a:b.private.key", "invalid name"},
      {"TooLong", store + std::string(244, 'k') + ".private.key",
       "file name too long: 256 UTF-16 characters, at most 255"},
      {"TooLongInUnits", store + accented + ".private.key",
       "file name too long: 256 UTF-16 characters, at most 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const model::Options& options : {kPosix, kWindows}) {
      const bool windows = options.rules == model::Rules::kWindows;
      Disk disk(options);
      disk.MakeDir("/p");
      disk.MakeDir("/p/static");
      disk.MakeDir(store);
      Process process(disk, 100);
      Replacement files(process, disk.pathRules());
      const auto staged = files.Stage(c.file, "key\n", 0600);
      if (!windows) {
        EXPECT_TRUE(staged) << "POSIX: " << staged.error().message;
        continue;
      }
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().message, "open " + c.file + ": " + c.text);
      EXPECT_EQ(process.calls(), 0u);
    }
  }
}

// The key file's own name is the only one that must fit the volume: where the volume takes
// fewer bytes than the host's own count allows (a share over a Linux disk, or Windows under
// Wine), the names beside a key file are cut further, before any call where the host says how
// far, else once the volume has refused one. A key file whose own name is too long is refused
// before anything is written.
TEST(ReplacementModelCases, ALongNameThatFitsIsWrittenAndOneThatDoesNotIsRefused) {
  const auto accented = [](int n) {
    std::string key;
    for (int i = 0; i < n; ++i) key += "\xc3\xa9";  // é: two bytes, one UTF-16 unit
    return key;
  };
  struct Case {
    const char* name;
    model::Options options;
    std::string key;
    std::string refusal;  // "" where the pair is written
  };
  model::Options told = kWindows;
  told.nameBytes = 255;
  told.toldNameBytes = true;
  model::Options refusing = kWindows;
  refusing.nameBytes = 255;
  model::Options posixShort = kPosix;  // an encrypted home of 143 bytes a name
  posixShort.nameBytes = 143;
  const Case cases[] = {
      {"ShortestOfTheLongAsTold", told, accented(112), ""},
      {"LongestThatFitsAsTold", told, accented(121), ""},
      {"TooLongAsTold", told, accented(122), "file name too long: 256 bytes in UTF-8, at most 255"},
      {"CutShortByWineAsTold", told, accented(128),
       "file name too long: 268 bytes in UTF-8, at most 255"},
      {"ShortestOfTheLongOnARefusingVolume", refusing, accented(112), ""},
      {"LongestThatFitsOnARefusingVolume", refusing, accented(121), ""},
      {"TooLongOnARefusingVolume", refusing, accented(122), "file name too long"},
      {"FitsOnAShortPosixVolume", posixShort, std::string(131, 'k'), ""},
      {"TooLongOnAShortPosixVolume", posixShort, std::string(132, 'k'), "file name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout store{"store", false};
    store.key = c.key;
    Disk disk(c.options);
    store.Build(disk, false);
    for (std::uint32_t pid : {100u, 101u}) {
      Process process(disk, pid);
      const Ran run = RunBy(process, disk, store);
      const auto creates = std::ranges::count(run.trace, "create");
      if (!c.refusal.empty()) {
        EXPECT_EQ(Message(run), "open " + store.privateName() + ": " + c.refusal);
        // What the host tells is refused before any file is made.
        if (c.options.toldNameBytes) {
          EXPECT_EQ(creates, 0);
        }
        EXPECT_EQ(disk.Names(store.store), std::vector<std::string>{});
        break;
      }
      ASSERT_TRUE(run.result) << Message(run);
      std::string what;
      EXPECT_EQ(PairOf(disk, store, pid, &what), Pair::kNew) << what;
      EXPECT_TRUE(NothingElse(disk, store));
      // Where the host tells the volume's count, no name is refused on the way.
      if (c.options.toldNameBytes) {
        EXPECT_EQ(creates, 2);
      }
    }
  }
}

// In a sticky key store only the owner of a file, the store's owner and the superuser may
// remove a name: a run keeps no second name that it could not remove again, and keeps a copy
// instead. Where the store's rule stops a rename, the line says so, and nothing is left.
TEST(ReplacementModelCases, ASecondNameInAStickyStoreIsOnlyOneThatTheRunCanRemove) {
  const Layout store{"store", false};
  constexpr User kRoot = 0;
  constexpr User kOther = 2000;
  struct Case {
    const char* name;
    User storeOwner;
    User privateOwner;
    User publicOwner;
    bool superuser;
    bool links;
    std::string failure;  // "" for a run that succeeds
  };
  const Case cases[] = {
      {"AllTheRunnersOwn", kRoot, Disk::kUser, Disk::kUser, false, true, ""},
      {"AStoreOfTheRunners", Disk::kUser, kOther, kOther, false, true, ""},
      {"TheSuperusersRun", kRoot, kOther, kOther, true, true, ""},
      {"APublicKeyOfAnother", kRoot, Disk::kUser, kOther, false, true,
       "rename /p/static/keystore/api.public.key: operation not permitted"},
      {"APairOfAnother", kRoot, kOther, kOther, false, false,
       "rename /p/static/keystore/api.private.key: operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk disk(kPosix);
    store.Build(disk, true);
    disk.SetSticky(store.store, true);
    disk.SetOwner(store.store, c.storeOwner);
    disk.SetOwner(store.privateFile(), c.privateOwner);
    disk.SetOwner(store.publicFile(), c.publicOwner);
    Process process(disk, 100);
    process.RunAs(Disk::kUser, c.superuser);
    const Ran run = RunBy(process, disk, store);
    std::string what;
    if (c.failure.empty()) {
      ASSERT_TRUE(run.result) << Message(run);
      EXPECT_EQ(PairOf(disk, store, 100, &what), Pair::kNew) << what;
    } else {
      EXPECT_EQ(Message(run), c.failure);
      EXPECT_EQ(PairOf(disk, store, 100, &what), Pair::kOld) << what;
    }
    EXPECT_TRUE(NothingElse(disk, store));
    EXPECT_EQ(std::ranges::count(run.trace, "link"), c.links ? 1 : 0);
  }
}

// What the new files take over from the old ones is read again under the lock: a chmod or
// chown made while the run waited for another is kept, and so are the looks of a pair that
// another run put in place meanwhile, where there was none when the run staged.
TEST(ReplacementModelCases, TheOldFilesLooksAreTakenAsTheyAreUnderTheLock) {
  constexpr User kOther = 65534;
  const Layout store{"store", false};
  for (const bool pairBefore : {true, false}) {
    SCOPED_TRACE(pairBefore ? "changed meanwhile" : "made meanwhile");
    Disk disk(kPosix);
    store.Build(disk, pairBefore);
    Process process(disk, 100);
    process.RunAs(0, true);
    Replacement files(process, disk.pathRules());
    ASSERT_TRUE(StagePair(files, store, 100));
    if (!pairBefore) {
      ASSERT_TRUE(RunOnce(disk, 200, store).result);
    }
    disk.SetMode(store.privateName(), 0400);
    disk.SetMode(store.publicName(), 0604);
    disk.SetOwner(store.publicName(), kOther);
    ASSERT_TRUE(files.Commit());
    EXPECT_EQ(PairOf(disk, store, 100), Pair::kNew);
    EXPECT_EQ(disk.ModeOf(store.privateName()), 0400u);
    EXPECT_EQ(disk.ModeOf(store.publicName()), 0604u);
    EXPECT_EQ(disk.OwnerOf(store.publicName()), kOther);
  }
}

// In a sticky store that others may write (as /tmp), a link is followed, and a key file
// replaced, only where it is the runner's own or the store owner's, as the kernel would
// (fs.protected_symlinks, fs.protected_regular), the superuser not excepted. Anything else there
// is refused with the host's words for a denied access, before anything is written. A store
// that is sticky but that others may not write, or that others may write but is not sticky,
// holds only what its owners put there, and is not asked about.
TEST(ReplacementModelCases, InAStickyStoreThatOthersMayWriteOnlyItsOwnersThingsAreFollowed) {
  constexpr User kRoot = 0;
  constexpr User kOther = 65534;
  const Layout store{"store", false};
  struct Case {
    const char* name;
    bool sticky;
    bool othersMayWrite;
    User storeOwner;
    User runner;
    std::optional<User> linkOwner;  // the private key's name is a link to /t/k, of this owner
    User fileOwner;                 // the private key file's owner
    bool refused;
  };
  const Case cases[] = {
      {"TheRunnersLink", true, true, kRoot, Disk::kUser, Disk::kUser, Disk::kUser, false},
      {"TheStoreOwnersLink", true, true, kRoot, Disk::kUser, kRoot, Disk::kUser, false},
      {"AnotherUsersLink", true, true, kRoot, Disk::kUser, kOther, Disk::kUser, true},
      {"AnotherUsersLinkForTheSuperuser", true, true, kRoot, kRoot, kOther, kRoot, true},
      {"AnotherUsersLinkInTheirStore", true, true, kOther, kRoot, kOther, kRoot, false},
      {"AnotherUsersLinkWhereOthersMayNotWrite", true, false, kRoot, kRoot, kOther, kRoot, false},
      {"AnotherUsersLinkWhereNothingIsSticky", false, true, kRoot, kRoot, kOther, kRoot, false},
      {"AnotherUsersFile", true, true, kRoot, kRoot, std::nullopt, kOther, true},
      {"AnotherUsersFileInTheirStore", true, true, kOther, kRoot, std::nullopt, kOther, false},
      {"AnotherUsersFileWhereOthersMayNotWrite", true, false, kRoot, kRoot, std::nullopt, kOther,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk disk(kPosix);
    store.Build(disk, false);
    disk.PutFile(store.publicName(), kOldPublic, 0644);
    std::string file = store.privateName();
    if (c.linkOwner) {
      disk.MakeDir("/t");
      file = "/t/k";
      disk.PutLink(store.privateName(), file);
      disk.SetOwner(store.privateName(), *c.linkOwner);
    }
    disk.PutFile(file, kOldPrivate, 0600);
    disk.SetOwner(file, c.fileOwner);
    disk.SetOwner(store.publicName(), c.fileOwner);
    disk.SetSticky(store.store, c.sticky, c.othersMayWrite);
    disk.SetOwner(store.store, c.storeOwner);
    const auto before = disk.Files();
    Process process(disk, 100);
    process.RunAs(c.runner, c.runner == kRoot);
    const Ran run = RunBy(process, disk, store);
    std::string what;
    if (c.refused) {
      EXPECT_EQ(Message(run), "open " + store.privateName() + ": access denied");
      EXPECT_EQ(disk.Files(), before);
    } else {
      ASSERT_TRUE(run.result) << Message(run);
      EXPECT_EQ(PairOf(disk, store, 100, &what), Pair::kNew) << what;
    }
  }
  // At every hop: the runner's own link in the store leads to another user's link in a sticky
  // directory that others may write.
  Disk disk(kPosix);
  store.Build(disk, false);
  disk.PutFile(store.publicName(), kOldPublic, 0644);
  disk.MakeDir("/t");
  disk.MakeDir("/u");
  disk.SetSticky("/t", true, true);
  disk.SetOwner("/t", kRoot);
  disk.PutLink(store.privateName(), "/t/l");
  disk.PutLink("/t/l", "/u/k");
  disk.SetOwner("/t/l", kOther);
  disk.PutFile("/u/k", kOldPrivate, 0600);
  const auto before = disk.Files();
  Process process(disk, 100);
  EXPECT_EQ(Message(RunBy(process, disk, store)),
            "open " + store.privateName() + ": access denied");
  EXPECT_EQ(disk.Files(), before);
}

// A rerun gives the new public key the old one's access list, and the new private key keeps the
// list of its owner alone that it was made with, whatever the old one had.
TEST(ReplacementModelCases, ASecretKeepsTheAccessListOfItsOwnerAlone) {
  const Layout store{"store", false};
  for (const model::Options& options : {kWindows, kWindowsFat, kPosix}) {
    Disk disk(options);
    store.Build(disk, true);
    disk.SetAccessList(store.privateFile(), "the team may read");
    disk.SetAccessList(store.publicFile(), "everyone may read");
    ASSERT_TRUE(RunOnce(disk, 100, store).result);
    EXPECT_EQ(disk.AccessListOf(store.privateName()), "owner only");
    EXPECT_EQ(disk.AccessListOf(store.publicName()), "everyone may read");
  }
}

// An access list changed while the run waited for the lock is the one the new public key takes.
TEST(ReplacementModelCases, AnAccessListChangedMeanwhileIsTheOneTaken) {
  const Layout store{"store", false};
  for (const model::Options& options : {kWindows, kPosix}) {
    Disk disk(options);
    store.Build(disk, true);
    disk.SetAccessList(store.publicFile(), "everyone may read");
    Process process(disk, 100);
    Replacement files(process, disk.pathRules());
    ASSERT_TRUE(StagePair(files, store, 100));
    disk.SetAccessList(store.publicFile(), "the team may read");
    ASSERT_TRUE(files.Commit());
    EXPECT_EQ(disk.AccessListOf(store.publicName()), "the team may read");
  }
}

}  // namespace
}  // namespace platform::fs
