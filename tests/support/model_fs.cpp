/*
 * Plays a disk in memory for one or more simulated processes, with crashes, injected faults and
 * chosen interleavings. Disk keeps the live names of a directory beside the lasting ones and a log
 * of the changes between them; PowerLoss rebuilds the live state from the lasting one plus a
 * chosen part of that log. A Process call that can fail by plan first goes through Begin, which
 * takes a scheduler turn, records the call and decides on a fault, and then works on the shared
 * Disk under its mutex. Contents last once Flush has run, names once FlushDirectory has run on
 * their directory. Scheduler lets one joined process run at a time, so the order of steps follows
 * from a list, a seed or plain alternation.
 */
#include "tests/support/model_fs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/path/text.h"

namespace model {

using platform::fs::FileFacts;
using platform::fs::Identity;
using platform::fs::Marks;
using platform::fs::Node;
using platform::fs::Sticky;
using platform::fs::SysError;
using platform::fs::SysResult;
using platform::fs::User;

namespace {

// Error results carry the kind that callers branch on and a text in the style of the system's own
// messages.
std::unexpected<SysError> Fails(Failure kind, const char* text) {
  return std::unexpected(SysError{kind, text});
}

// The root is its own case so that its children do not get a double slash: "/" and "k" give "/k",
// while "/k" and "api" give "/k/api". Keys of dirs_ are built here, so a second spelling of one
// directory would split it in two.
std::string ChildKey(const std::string& dir, const std::string& key) {
  return dir == "/" ? "/" + key : dir + "/" + key;
}

// One letter folded as Windows' upcase table folds it, here to the small letter: each capital
// of these alphabets and its small letter are one, and nothing else changes (the table keeps
// final sigma, dotless i and long s apart from every capital). Small letters keep the model's
// keys of directories what the tests spell.
char32_t WindowsFold(char32_t c) {
  // True for the capitals of a run in which capital and small letter alternate, starting with a
  // capital: from 0x139, the even offsets 0x139, 0x13B and so on match, and 0x13A does not.
  const auto inPairs = [&](char32_t first, char32_t last) {
    return c >= first && c <= last && (c - first) % 2 == 0;
  };
  // 0xD7 is the multiplication sign, which sits among the Latin-1 capitals but is no letter.
  if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  // The small letter of this one lies back in Latin-1, so no fixed offset of the ranges below
  // reaches it.
  if (c == 0x178) return 0xFF;
  // Latin Extended-A: capital and small letter side by side.
  if (inPairs(0x100, 0x12F) || inPairs(0x132, 0x137) || inPairs(0x139, 0x148) ||
      inPairs(0x14A, 0x177) || inPairs(0x179, 0x17E)) {
    // The ranges leave out 0x130 and 0x131 (dotted capital I, dotless i), 0x138 and 0x149, which
    // have no partner next to them; they also restart the even offsets where the alternation
    // shifts.
    return c + 1;
  }
  // The gap at 0x3A2 is an unassigned code point, where a capital final sigma would be.
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3A9)) return c + 0x20;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;                                  // Cyrillic
  // These Cyrillic capitals stand before the main alphabet and their small letters after it, hence
  // the wider step: 0x401 gives 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

}  // namespace

// Two names are the same entry of a directory exactly when their forms here are equal. Under POSIX
// rules that means byte for byte.
std::string NameForm(Rules rules, std::string_view name) {
  if (rules == Rules::kPosix) return std::string(name);
  // Lower maps code point by code point with whatever mapping it is given.
  return platform::pathtext::windows::Lower(name, WindowsFold);
}

// --- Disk ------------------------------------------------------------------------------------

Disk::Disk(const Options& options) : options_(options) {
  // The root has no parent to hold an entry for it, so it goes straight into both maps and Put is
  // not used. Split answers for it with an empty directory.
  const std::uint64_t root = NewInode(Inode::kDir);
  dirs_["/"] = {};
  dirInodes_["/"] = root;
}

const platform::path::PathRules& Disk::pathRules() const {
  return options_.rules == Rules::kWindows ? platform::path::kWindowsRules
                                           : platform::path::kPosixRules;
}

std::string Disk::Fold(const std::string& name) const { return NameForm(options_.rules, name); }

// Inodes are not erased when their last name goes: open handles still read them, and PowerLoss may
// bring a name back by replaying the log.
std::uint64_t Disk::NewInode(Inode::Kind kind) {
  const std::uint64_t id = nextInode_++;
  inodes_[id].kind = kind;
  return id;
}

// The directory's key and the final name; nothing when a directory on the way is missing.
std::optional<Disk::Where> Disk::Split(const std::string& path) const {
  // Resolves by text first and by directory after. "." and empty parts vanish, ".." takes back the
  // part before it without looking at links, and at the root it does nothing. So "/a/./b/../c"
  // gives the parts a and c, that is directory "/a" and name "c". A path without a leading slash
  // counts from the root as well.
  std::vector<std::string> parts;
  std::string part;
  const auto separator = [&](char c) {
    return c == '/' || (options_.rules == Rules::kWindows && c == '\\');
  };
  // The loop runs one past the end so that the last part is closed like the others.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || separator(path[i])) {
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      part.clear();
    } else {
      part += path[i];
    }
  }
  // Callers tell the root by the empty dir, which no other path yields, and must check it before
  // looking it up in dirs_.
  if (parts.empty()) return Where{"", "", ""};  // the root itself
  std::string dir = "/";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto in = dirs_.find(dir);
    if (in == dirs_.end()) return std::nullopt;
    const auto entry = in->second.live.find(Fold(parts[i]));
    // Every directory on the way must have a live entry that is itself a directory. A symbolic
    // link in the middle of a path therefore counts as missing; links are followed by Follow
    // alone, and there just at the end of the path.
    if (entry == in->second.live.end() || inodes_.at(entry->second.second).kind != Inode::kDir) {
      return std::nullopt;
    }
    dir = ChildKey(dir, Fold(parts[i]));
  }
  if (!dirs_.contains(dir)) return std::nullopt;
  // The final name need not exist, which lets Create, Link and Rename use the result as the place
  // to put it. Both spelling and folded key are returned: the key finds the entry, the spelling is
  // what listings show.
  return Where{dir, parts.back(), Fold(parts.back())};
}

// Gives the key under which dirs_ knows the directory, or nothing when the path is missing or
// names something else. A link to a directory is not followed.
std::optional<std::string> Disk::DirKey(const std::string& path) const {
  const auto at = Split(path);
  if (!at) return std::nullopt;
  if (at->dir.empty()) return "/";
  const std::string key = ChildKey(at->dir, at->key);
  if (!dirs_.contains(key)) return std::nullopt;
  return key;
}

// The inode a path names, or 0 when there is none. A link as the last part gives the link itself,
// as lstat would; the calls of Process rely on that.
std::uint64_t Disk::Lookup(const std::string& path) const {
  const auto at = Split(path);
  if (!at) return 0;
  if (at->dir.empty()) return dirInodes_.at("/");
  const auto& live = dirs_.at(at->dir).live;
  const auto entry = live.find(at->key);
  return entry == live.end() ? 0 : entry->second.second;
}

// Used by the inspecting methods of Disk, which look through links where the calls of Process do
// not. The caller holds the mutex.
std::uint64_t Disk::Follow(const std::string& path) const {
  std::string at = path;
  // The bound ends a loop of links, which then reads as a missing file.
  for (int hops = 0; hops < 40; ++hops) {
    const std::uint64_t inode = Lookup(at);
    if (inode == 0 || inodes_.at(inode).kind != Inode::kLink) return inode;
    const std::string& to = inodes_.at(inode).data;
    // A relative target starts from the directory of the link: a link "/k/a" to "b" leads to
    // "/k/b".
    at = to.starts_with('/') ? to : at.substr(0, at.find_last_of('/') + 1) + to;
  }
  return 0;
}

// Sets the live entry, replacing one of the same key, and logs the change, which stays open to
// loss until the directory is flushed. The inode must exist already, because its kind decides
// whether a directory record is needed too.
void Disk::Put(const Where& at, std::uint64_t inode) {
  Dir& dir = dirs_.at(at.dir);
  dir.live[at.key] = {at.name, inode};
  dir.changes.push_back({Change::kPut, at.key, at.name, inode});
  if (inodes_.at(inode).kind == Inode::kDir) {
    const std::string key = ChildKey(at.dir, at.key);
    // The bare lookup creates an empty directory record if there is none, and leaves an existing
    // one as it is.
    dirs_[key];
    dirInodes_[key] = inode;
  }
}

// `unlink` marks a true removal, as opposed to the first half of a rename. PendingRemovals lists
// the marked ones, which PowerLoss may then apply ahead of earlier changes.
void Disk::Drop(const Where& at, bool unlink) {
  Dir& dir = dirs_.at(at.dir);
  dir.live.erase(at.key);
  dir.changes.push_back({Change::kDrop, at.key, at.name, 0, unlink});
}

// Sets up a directory as if it had long been there: its entry in the parent lasts at once. Pending
// changes of the parent become lasting along with it, so call this before the run under test. The
// parent must exist.
void Disk::MakeDir(const std::string& path) {
  const std::lock_guard lock(mu_);
  const auto at = Split(path);
  Put(*at, NewInode(Inode::kDir));
  Dir& dir = dirs_.at(at->dir);
  dir.lasting = dir.live;
  dir.changes.clear();
}

// Both name and contents last at once, unlike a file made by Create, which needs Flush and
// FlushDirectory for that. A file already at the name is replaced by a new inode and not
// rewritten, so handles on the old one keep their data.
void Disk::PutFile(const std::string& path, const std::string& data, unsigned mode) {
  const std::lock_guard lock(mu_);
  const auto at = Split(path);
  const std::uint64_t inode = NewInode(Inode::kFile);
  inodes_[inode].data = inodes_[inode].lasting = data;
  inodes_[inode].mode = mode;
  Put(*at, inode);
  Dir& dir = dirs_.at(at->dir);
  dir.lasting = dir.live;
  dir.changes.clear();
}

// The target is kept as the link's data and is not checked, so a dangling link can be set up.
void Disk::PutLink(const std::string& path, const std::string& to) {
  const std::lock_guard lock(mu_);
  const auto at = Split(path);
  const std::uint64_t inode = NewInode(Inode::kLink);
  inodes_[inode].data = inodes_[inode].lasting = to;
  Put(*at, inode);
  Dir& dir = dirs_.at(at->dir);
  dir.lasting = dir.live;
  dir.changes.clear();
}

// The path must exist: a missing one gives inode 0, and at() throws. Links are not followed, so
// the setters change the link's own inode. The caller holds the mutex.
Disk::Inode& Disk::At(const std::string& path) { return inodes_.at(Lookup(path)); }

void Disk::SetMarks(const std::string& path, const Marks& marks) {
  const std::lock_guard lock(mu_);
  At(path).marks = marks;
}

void Disk::SetOwner(const std::string& path, User owner) {
  const std::lock_guard lock(mu_);
  At(path).owner = owner;
}

void Disk::SetSticky(const std::string& path, bool sticky, bool othersMayWrite) {
  const std::lock_guard lock(mu_);
  At(path).sticky = sticky;
  At(path).othersMayWrite = othersMayWrite;
}

void Disk::SetAccessList(const std::string& path, const std::string& list) {
  const std::lock_guard lock(mu_);
  At(path).acl = list;
}

void Disk::SetMode(const std::string& path, unsigned mode) {
  const std::lock_guard lock(mu_);
  At(path).mode = mode;
}

bool Disk::Hidden(const std::string& path) const {
  const std::lock_guard lock(mu_);
  const std::uint64_t inode = Follow(path);
  return inode != 0 && inodes_.at(inode).hiddenAttribute;
}

std::string Disk::AccessListOf(const std::string& path) const {
  const std::lock_guard lock(mu_);
  const std::uint64_t inode = Follow(path);
  return inode == 0 ? "" : inodes_.at(inode).acl;
}

std::optional<std::string> Disk::Read(const std::string& path) const {
  const std::lock_guard lock(mu_);
  const std::uint64_t inode = Follow(path);
  if (inode == 0 || inodes_.at(inode).kind != Inode::kFile) return std::nullopt;
  return inodes_.at(inode).data;
}

unsigned Disk::ModeOf(const std::string& path) const {
  const std::lock_guard lock(mu_);
  const std::uint64_t inode = Follow(path);
  return inode == 0 ? 0 : inodes_.at(inode).mode;
}

User Disk::OwnerOf(const std::string& path) const {
  const std::lock_guard lock(mu_);
  const std::uint64_t inode = Follow(path);
  return inode == 0 ? 0 : inodes_.at(inode).owner;
}

// Maps the path of each regular file with a live name to its contents. Directories appear in
// folded form and the file's name as it was spelled; a file with two hard links is listed twice.
std::map<std::string, std::string> Disk::Files() const {
  const std::lock_guard lock(mu_);
  std::map<std::string, std::string> files;
  for (const auto& [key, dir] : dirs_) {
    for (const auto& [folded, entry] : dir.live) {
      const Inode& inode = inodes_.at(entry.second);
      if (inode.kind == Inode::kFile) files[ChildKey(key, entry.first)] = inode.data;
    }
  }
  return files;
}

std::vector<std::string> Disk::Names(const std::string& dir) const {
  const std::lock_guard lock(mu_);
  std::vector<std::string> names;
  const auto key = DirKey(dir);
  if (!key) return names;
  for (const auto& [folded, entry] : dirs_.at(*key).live) names.push_back(entry.first);
  return names;
}

// For each directory with unflushed changes, how many there are. These are the upper bounds for
// `kept` in PowerLoss, so a caller can go through the possible cuts from 0 to the count.
std::map<std::string, std::size_t> Disk::Pending() const {
  const std::lock_guard lock(mu_);
  std::map<std::string, std::size_t> pending;
  for (const auto& [key, dir] : dirs_) {
    if (!dir.changes.empty()) pending[key] = dir.changes.size();
  }
  return pending;
}

// Positions in the directory's log, in the numbering that PowerLoss expects in `removals`. `dir`
// must be the key as Pending gives it, because it is not resolved here.
std::vector<std::size_t> Disk::PendingRemovals(const std::string& dir) const {
  const std::lock_guard lock(mu_);
  std::vector<std::size_t> removals;
  const auto at = dirs_.find(dir);
  if (at == dirs_.end()) return removals;
  for (std::size_t i = 0; i < at->second.changes.size(); ++i) {
    if (at->second.changes[i].unlink) removals.push_back(i);
  }
  return removals;
}

// Starts each directory from its lasting names, then replays the first `kept` changes in order
// and, beyond them, the chosen removals. If the log is "put t, unlink k", keeping 0 changes with
// removal 1 loses both names: t was not yet on disk and k is already gone. A directory not named
// in `kept` loses its whole log, apart from chosen removals.
void Disk::PowerLoss(const std::map<std::string, std::size_t>& kept,
                     const std::map<std::string, std::set<std::size_t>>& removals) {
  const std::lock_guard lock(mu_);
  for (auto& [key, dir] : dirs_) {
    dir.live = dir.lasting;
    const auto count = kept.find(key);
    // A count beyond the log means the whole log.
    const std::size_t n = count == kept.end() ? 0 : std::min(count->second, dir.changes.size());
    const auto early = removals.find(key);
    for (std::size_t i = 0; i < dir.changes.size(); ++i) {
      const Change& change = dir.changes[i];
      if (i >= n && (early == removals.end() || !early->second.contains(i))) continue;
      if (change.kind == Change::kPut) {
        dir.live[change.key] = {change.name, change.inode};
      } else {
        dir.live.erase(change.key);
      }
    }
    // What survived is the new lasting state, so a second power loss starts from here.
    dir.lasting = dir.live;
    dir.changes.clear();
  }
  // Contents fall back to the last Flush, even where the name survived. Modes, owners and access
  // lists are not rolled back. A removal that was waiting for the last handle is forgotten, and
  // the file keeps its name if that lasted.
  for (auto& [id, inode] : inodes_) {
    inode.data = inode.lasting;
    inode.open = 0;
    inode.removed = false;
  }
  // The processes are gone with the power: their ids can be used again, and their locks and holds
  // no longer stand in the way.
  alive_.clear();
  locks_.clear();
  held_.clear();
  changed_.notify_all();
}

// --- Scheduler -------------------------------------------------------------------------------

Scheduler::Scheduler(std::vector<int> first, std::optional<unsigned> seed)
    : first_(std::move(first)) {
  // Without a seed the choice after the list is strict alternation, which makes the run repeatable
  // too.
  if (seed) random_.emplace(*seed);
}

void Scheduler::Join(int who) {
  std::unique_lock lock(mu_);
  in_.insert(who);
  // The first to come waits for the second: a schedule is of two processes.
  if (in_.size() == 2) PassOn();
  // Returns once this process has the turn, so nothing it does can overlap a step of the other.
  cv_.wait(lock, [&] { return turn_ == who; });
}

// Gives up the turn and waits to get it back. The caller must have joined and hold the turn.
// PassOn may pick the same process again, which then goes on without waiting.
void Scheduler::Step(int who) {
  {
    const std::lock_guard lock(mu_);
    PassOn();
    if (turn_ == who) return;
  }
  // A turn comes back within microseconds while the other runs on a core of its own: a short
  // spin saves a sleep and a wake-up on each of thousands of steps.
  for (int spin = 0; spin < 20000; ++spin) {
    // The atomic copy is watched without the mutex; turn_ is then confirmed under it before going
    // on.
    if (turnNow_.load(std::memory_order_acquire) == who) {
      const std::lock_guard lock(mu_);
      if (turn_ == who) return;
    }
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return turn_ == who; });
}

// A process that ends must leave, or the turn could fall to it and the other would wait for ever.
// When the last one leaves there is nobody to pass to, and PassOn needs at least one.
void Scheduler::Leave(int who) {
  const std::lock_guard lock(mu_);
  in_.erase(who);
  if (!in_.empty()) PassOn();
}

void Scheduler::PassOn() {
  int pick = -1;
  // An entry of the list is used up even if it names a process that has left; the choice then
  // falls to the seed or to alternation.
  if (next_ < first_.size()) pick = first_[next_++];
  if (pick < 0 || !in_.contains(pick)) {
    if (random_) {
      auto it = in_.begin();
      // Each joined process is as likely as the other, including the one that had the turn.
      std::advance(it, std::uniform_int_distribution<std::size_t>(0, in_.size() - 1)(*random_));
      pick = *it;
    } else {
      // Alternate: the one after the last.
      auto it = in_.upper_bound(last_);
      // With 0 and 1 joined, after 0 comes 1, and after 1 the search runs off the end and starts
      // again at 0.
      pick = it == in_.end() ? *in_.begin() : *it;
    }
  }
  turn_ = last_ = pick;
  // The copy is stored last, so a spinning thread that sees its number finds turn_ already set.
  turnNow_.store(pick, std::memory_order_release);
  cv_.notify_all();
}

// --- Process ---------------------------------------------------------------------------------

Process::Process(Disk& disk, std::uint32_t pid, int ns) : disk_(disk), pid_(pid), ns_(ns) {
  const std::lock_guard lock(disk_.mu_);
  if (!disk_.alive_.insert({ns_, pid_}).second) std::abort();  // one process per id and namespace
}

Process::~Process() { End(); }

// Without a named call, `at` counts from the process's first call, because calls_ runs on. With
// one, it counts the calls of that name from this point, because ofCall_ starts over. The plans
// kDieDuring and kLostReply count renames whatever `call` says.
void Process::Set(Plan plan, std::size_t at, Failure kind, std::string call, std::size_t count) {
  plan_ = plan;
  at_ = at;
  count_ = count;
  kind_ = kind;
  call_ = std::move(call);
  ofCall_ = 0;
}

void Process::Schedule(Scheduler* scheduler, int who) {
  scheduler_ = scheduler;
  who_ = who;
}

void Process::RunAs(User user, bool superuser) { runner_ = {user, superuser}; }

// Does what a system does for a process that exits: its id, directory locks, holds and open files
// go. Runs once, whether from a plan, a caller or the destructor. Closing can complete a removal
// that was waiting for the last handle.
void Process::End() {
  const std::lock_guard lock(disk_.mu_);
  if (ended_) return;
  ended_ = true;
  disk_.alive_.erase({ns_, pid_});
  // Locks hold a pointer to their process, so they must be gone before the object is.
  std::erase_if(disk_.locks_, [&](const auto& held) { return held.second == this; });
  while (!files_.empty()) CloseFile(files_.begin()->first, files_.begin()->second.inode);
  disk_.changed_.notify_all();
}

std::optional<SysError> Process::Begin(const char* call) {
  // Comes before the disk's mutex is taken: the process that gets the turn needs that mutex for
  // its own call.
  if (scheduler_ != nullptr) scheduler_->Step(who_);
  if (before_) before_(calls_);
  // Recorded and counted before a fault is decided, so a failed call shows in the trace and uses
  // up an index.
  trace_.emplace_back(call);
  std::size_t k = calls_++;
  if (stopped_) return SysError{Failure::kOther, "stopped"};
  // Set by Rename under kDieDuring. Later calls fail, but locks and holds stay until End.
  if (dead_) return SysError{kind_, "injected fault"};
  if (plan_ == Plan::kDieDuring || plan_ == Plan::kLostReply) {
    // The rename goes through, and fails after (see Rename).
    if (std::string_view(call) == "rename" && ofCall_++ == at_) dying_ = true;
    return std::nullopt;
  }
  if (!call_.empty()) {
    // Calls of other names pass without being counted for the plan.
    if (call_ != call) return std::nullopt;
    k = ofCall_++;
  }
  // kFailFrom covers `count` calls from `at` on: with 3 and 2, calls 3 and 4 fail and 5 works
  // again. Written as a difference, the test holds for a huge count too, where a sum could wrap
  // round.
  const bool fails = (plan_ == Plan::kFailOnce && k == at_) ||
                     (plan_ == Plan::kFailFrom && k >= at_ && k - at_ < count_);
  // The process is stopped before this call has any effect, and End frees what it held, as a kill
  // between two system calls would.
  if (plan_ == Plan::kStop && k >= at_) {
    stopped_ = true;
    End();
    return SysError{Failure::kOther, "stopped"};
  }
  if (fails) return SysError{kind_, "injected fault"};
  return std::nullopt;
}

// Measures the last part alone, in bytes: in "/k/api" the slash is at 2, so the name has 6 - 3 =
// 3. A name of exactly the limit fits.
std::optional<SysError> Process::TooLongToMake(const std::string& path) const {
  const std::size_t slash = path.find_last_of(disk_.windows() ? "/\\" : "/");
  const std::size_t name = path.size() - (slash == std::string::npos ? 0 : slash + 1);
  if (name <= disk_.options_.nameBytes) return std::nullopt;
  return SysError{Failure::kTooLong, "file name too long"};
}

std::optional<SysError> Process::TooLongToFind(const std::string& path) const {
  auto error = TooLongToMake(path);
  // Windows finds no file of a name that the volume can't hold.
  if (error && disk_.windows()) *error = {Failure::kMissing, "no such file or directory"};
  return error;
}

// The rule of sticky directories: there, a name may be removed or replaced by the owner of the
// file, the owner of the directory or the superuser. `dir` is a directory key, and the caller
// holds the mutex.
bool Process::MayUnlink(const std::string& dir, std::uint64_t inode) const {
  const Disk::Inode& in = disk_.inodes_.at(disk_.dirInodes_.at(dir));
  if (!in.sticky || runner_.superuser) return true;
  return disk_.inodes_.at(inode).owner == runner_.user || in.owner == runner_.user;
}

// Ends one handle: first its hold, then its share in the inode's open count, then its record. An
// empty set of holders is erased, because Held asks merely whether there is an entry. The caller
// holds the mutex.
void Process::CloseFile(int file, std::uint64_t inode) {
  if (const auto held = disk_.held_.find(inode); held != disk_.held_.end()) {
    held->second.erase({this, file});
    if (held->second.empty()) disk_.held_.erase(held);
  }
  CloseInode(inode);
  files_.erase(file);
}

// A hold of the asking process itself counts as well.
bool Process::Held(std::uint64_t inode) const { return disk_.held_.contains(inode); }

void Process::CloseInode(std::uint64_t id) {
  Disk::Inode& inode = disk_.inodes_.at(id);
  if (--inode.open > 0 || !inode.removed) return;
  // Removed while open, under Windows rules: the name goes with the last handle.
  inode.removed = false;
  // An inode does not know its names, so the directories are searched for it.
  for (auto& [key, dir] : disk_.dirs_) {
    for (auto it = dir.live.begin(); it != dir.live.end(); ++it) {
      if (it->second.second == id) {
        disk_.Drop({key, it->second.first, it->first}, true);
        // Drop has erased the entry that the iterator stood on, so the loops must not go on.
        return;
      }
    }
  }
}

// Opens the body of a call: a fault leaves the caller at once, with nothing done. Begin has to
// come before the lock, since it may wait for a turn or run End, which takes the same mutex. It
// expands to two statements, so it can't be the body of a bare if.
#define MODEL_BEGIN(call)                                       \
  if (auto fault = Begin(call)) return std::unexpected(*fault); \
  const std::lock_guard lock(disk_.mu_)

SysResult<Node> Process::Lstat(const std::string& path) {
  MODEL_BEGIN("lstat");
  if (auto tooLong = TooLongToFind(path)) return std::unexpected(*tooLong);
  const std::uint64_t id = disk_.Lookup(path);
  if (id == 0) return Fails(Failure::kMissing, "no such file or directory");
  const auto kind = disk_.inodes_.at(id).kind;
  return Node{kind == Disk::Inode::kFile  ? Node::Kind::kRegular
              : kind == Disk::Inode::kDir ? Node::Kind::kDirectory
                                          : Node::Kind::kLink};
}

SysResult<std::string> Process::ReadLink(const std::string& path) {
  MODEL_BEGIN("readlink");
  const std::uint64_t id = disk_.Lookup(path);
  if (id == 0) return Fails(Failure::kMissing, "no such file or directory");
  if (disk_.inodes_.at(id).kind != Disk::Inode::kLink)
    return Fails(Failure::kOther, "invalid argument");
  return disk_.inodes_.at(id).data;
}

// Refuses a link as an open that does not follow links would, so the facts belong to the very name
// that was asked for.
SysResult<FileFacts> Process::Probe(const std::string& path, bool identity) {
  MODEL_BEGIN("probe");
  const std::uint64_t id = disk_.Lookup(path);
  if (id == 0) return Fails(Failure::kMissing, "no such file or directory");
  const Disk::Inode& inode = disk_.inodes_.at(id);
  if (inode.kind == Disk::Inode::kLink)
    return Fails(Failure::kOther, "too many levels of symbolic links");
  if (inode.kind == Disk::Inode::kDir) return Fails(Failure::kOther, "is a directory");
  FileFacts facts;
  facts.kind = Node::Kind::kRegular;
  // As on Windows, the identity is told only where it is asked for.
  if (identity) facts.id = Identity{1, id};
  // The access list enters as a hash: equal lists give equal facts, and facts can be compared
  // without the text.
  facts.metadata = {inode.mode, inode.owner, 0, 0, std::hash<std::string>{}(inode.acl)};
  facts.marks = inode.marks;
  return facts;
}

SysResult<Marks> Process::MarksOf(const std::string& path) {
  // Answered before Begin, so under POSIX rules the call takes no turn, has no index and can't be
  // made to fail.
  if (!disk_.windows()) return Fails(Failure::kUnsupported, "operation not supported");
  MODEL_BEGIN("marks");
  const std::uint64_t id = disk_.Lookup(path);
  if (id == 0) return Fails(Failure::kMissing, "no such file or directory");
  return disk_.inodes_.at(id).marks;
}

SysResult<Identity> Process::DirectoryIdentity(const std::string& dir) {
  MODEL_BEGIN("dirid");
  const std::uint64_t id = disk_.Lookup(dir.empty() ? "/" : dir);
  if (id == 0) return Fails(Failure::kMissing, "no such file or directory");
  if (disk_.inodes_.at(id).kind != Disk::Inode::kDir)
    return Fails(Failure::kOther, "not a directory");
  // The first number is the same for everything on the disk, so identities differ by inode alone.
  return Identity{1, id};
}

SysResult<std::optional<Sticky>> Process::StickyOf(const std::string& dir) {
  // Windows has no sticky directories, and asks nothing.
  if (disk_.windows()) return std::nullopt;
  MODEL_BEGIN("stat dir");
  const std::uint64_t id = disk_.Lookup(dir.empty() ? "/" : dir);
  if (id == 0) return Fails(Failure::kMissing, "no such file or directory");
  const Disk::Inode& inode = disk_.inodes_.at(id);
  // Nothing means an ordinary directory, which is no error.
  if (!inode.sticky) return std::nullopt;
  return Sticky{inode.owner, inode.othersMayWrite};
}

SysResult<User> Process::OwnerOf(const std::string& path) {
  if (disk_.windows()) return Fails(Failure::kUnsupported, "not supported");
  MODEL_BEGIN("lstat owner");
  const std::uint64_t id = disk_.Lookup(path);
  if (id == 0) return Fails(Failure::kMissing, "no such file or directory");
  return disk_.inodes_.at(id).owner;
}

std::optional<platform::fs::Runner> Process::RunsAs() {
  if (disk_.windows()) return std::nullopt;
  return runner_;
}

// Makes a new file and leaves an existing one alone. The name is live at once but pending, and the
// contents last only after Flush, so a power loss can leave the name with an empty file.
SysResult<Process::Created> Process::Create(const std::string& path, unsigned perm, bool secret) {
  MODEL_BEGIN("create");
  if (auto tooLong = TooLongToMake(path)) return std::unexpected(*tooLong);
  const auto at = disk_.Split(path);
  if (!at || at->dir.empty()) return Fails(Failure::kMissing, "no such file or directory");
  if (const std::uint64_t id = disk_.Lookup(path); id != 0) {
    // Under Windows rules a removed file that is still open blocks its name: it can neither be
    // used nor made anew until the last handle closes.
    if (disk_.inodes_.at(id).removed) return Fails(Failure::kOther, "access denied");
    return Fails(Failure::kExists, "file exists");
  }
  const std::uint64_t id = disk_.NewInode(Disk::Inode::kFile);
  Disk::Inode& inode = disk_.inodes_[id];
  // The mask plays a umask of 022: 0666 becomes 0644. Without modes the disk shows a fixed 0600.
  inode.mode = disk_.options_.modes ? (perm & ~022u) : 0600;
  inode.owner = runner_.user;
  // As the Windows host makes it: hidden, and a secret with a list of its user alone.
  inode.hiddenAttribute = disk_.windows();
  inode.acl = secret ? "owner only" : "inherited";
  inode.open = 1;
  disk_.Put(*at, id);
  files_[nextFile_] = {id};
  // Held from the moment its name appears, on Windows as on POSIX by a lock of the open file.
  if (disk_.options_.locks) disk_.held_[id].insert({this, nextFile_});
  // As the Windows host, which tells no identity at no cost.
  return Created{nextFile_++, disk_.windows(),
                 disk_.windows() ? std::nullopt : std::optional(Identity{1, id})};
}

SysResult<> Process::TakeMetadata(File file, const platform::fs::Metadata& old, bool secret) {
  MODEL_BEGIN("chmod");
  if (!disk_.options_.modes) return Fails(Failure::kUnsupported, "operation not permitted");
  Disk::Inode& inode = disk_.inodes_.at(files_.at(file).inode);
  // As fchown would: only the superuser gives a file away.
  if (runner_.superuser) inode.owner = old.owner;
  // A secret keeps the owner's bits alone: an old mode of 0644 gives 0600. Bits above 0777 are
  // dropped in both cases.
  inode.mode = old.mode & (secret ? 0700u : 0777u);
  return {};
}

// Replaces the list of `to` as a whole. Both names must exist, and links are not followed.
SysResult<> Process::CopyAccessList(const std::string& from, const std::string& to) {
  MODEL_BEGIN("acl");
  if (!disk_.options_.modes) return Fails(Failure::kUnsupported, "operation not supported");
  const std::uint64_t source = disk_.Lookup(from);
  const std::uint64_t target = disk_.Lookup(to);
  if (source == 0 || target == 0) return Fails(Failure::kMissing, "no such file or directory");
  disk_.inodes_.at(target).acl = disk_.inodes_.at(source).acl;
  return {};
}

SysResult<> Process::Reveal(File file) {
  if (!disk_.windows()) return {};
  MODEL_BEGIN("reveal");
  const auto open = files_.find(file);
  if (open == files_.end()) return Fails(Failure::kOther, "invalid handle");
  disk_.inodes_.at(open->second.inode).hiddenAttribute = false;
  return {};
}

// Takes no hold, so RemoveUnheld does not count this reader as a holder. Under Windows rules the
// open count still matters: it stops a rename over the file and puts off its removal.
SysResult<Process::File> Process::OpenRead(const std::string& path) {
  MODEL_BEGIN("open");
  const std::uint64_t id = disk_.Lookup(path);
  if (id == 0) return Fails(Failure::kMissing, "no such file or directory");
  if (disk_.inodes_.at(id).kind != Disk::Inode::kFile)
    return Fails(Failure::kOther, "not a regular file");
  ++disk_.inodes_.at(id).open;
  files_[nextFile_] = {id};
  return nextFile_++;
}

SysResult<std::size_t> Process::Write(File file, std::string_view bytes) {
  MODEL_BEGIN("write");
  // Appends the whole of `bytes` to the live contents; there are no short writes and no write
  // position. Until Flush, a power loss takes it back.
  disk_.inodes_.at(files_.at(file).inode).data.append(bytes);
  return bytes.size();
}

SysResult<std::size_t> Process::Read(File file, std::span<char> into) {
  MODEL_BEGIN("read");
  Open& open = files_.at(file);
  const std::string& data = disk_.inodes_.at(open.inode).data;
  // With 10 bytes, a position of 8 and room for 4, this gives 2, and at the end 0. The inner min
  // keeps the subtraction from wrapping round if the contents have become shorter than the
  // position.
  const std::size_t n = std::min(into.size(), data.size() - std::min(open.at, data.size()));
  std::memcpy(into.data(), data.data() + open.at, n);
  open.at += n;
  return n;
}

// Makes the contents last, but not the name: that takes FlushDirectory.
SysResult<> Process::Flush(File file) {
  MODEL_BEGIN("fsync");
  Disk::Inode& inode = disk_.inodes_.at(files_.at(file).inode);
  inode.lasting = inode.data;
  return {};
}

SysResult<> Process::Close(File file) {
  MODEL_BEGIN("close");
  // An injected fault has returned before this, so after a failed close the file is still open and
  // still held.
  if (!files_.contains(file)) return Fails(Failure::kOther, "invalid handle");
  CloseFile(file, files_.at(file).inode);
  return {};
}

SysResult<> Process::Rename(const std::string& from, const std::string& to) {
  MODEL_BEGIN("rename");
  if (auto tooLong = TooLongToMake(to)) return std::unexpected(*tooLong);
  const auto a = disk_.Split(from);
  const auto b = disk_.Split(to);
  const std::uint64_t id = disk_.Lookup(from);
  if (!a || !b || id == 0) return Fails(Failure::kMissing, "no such file or directory");
  // The model renames within one directory only, and answers a move to another as if it lay on a
  // different device.
  if (a->dir != b->dir) return Fails(Failure::kOther, "invalid cross-device link");
  const std::uint64_t over = disk_.Lookup(to);
  // Replacing a file removes it too, so in a sticky directory both the file moved and the one
  // under the new name must be the runner's to remove.
  if (!MayUnlink(a->dir, id) || (over != 0 && !MayUnlink(b->dir, over))) {
    return Fails(Failure::kDenied, "operation not permitted");
  }
  // Two names of one file: POSIX leaves both, and so does this model under either rules.
  if (over == id && a->key != b->key) return {};
  // When both names lead to the same entry, as with a change of case under Windows rules, these
  // checks are skipped and the entry is put back in its new spelling.
  if (over != 0 && over != id) {
    const Disk::Inode& old = disk_.inodes_.at(over);
    if (old.kind == Disk::Inode::kDir) return Fails(Failure::kOther, "is a directory");
    if (disk_.options_.rules == Rules::kWindows && old.open > 0) {
      return Fails(Failure::kOther, "access denied");
    }
  }
  // Logged as two changes, so Pending grows by 2, and a power loss that keeps the first alone
  // leaves the file under neither name. This drop is not marked as a removal, so PendingRemovals
  // leaves it out.
  disk_.Drop(*a);
  disk_.Put(*b, id);
  // The rename has taken effect by now, and still the caller is told that it failed. Under
  // kDieDuring later calls fail as well; under kLostReply the process goes on and has to find out
  // what happened.
  if (dying_) {
    dying_ = false;
    dead_ = plan_ == Plan::kDieDuring;
    return Fails(kind_, "injected fault");
  }
  return {};
}

SysResult<> Process::Link(const std::string& existing, const std::string& name) {
  MODEL_BEGIN("link");
  if (auto tooLong = TooLongToMake(name)) return std::unexpected(*tooLong);
  if (!disk_.options_.hardLinks) return Fails(Failure::kUnsupported, "operation not permitted");
  const std::uint64_t id = disk_.Lookup(existing);
  const auto at = disk_.Split(name);
  if (id == 0 || !at) return Fails(Failure::kMissing, "no such file or directory");
  // An existing name is refused and not replaced, which is what lets a caller claim a name by
  // linking to it.
  if (disk_.Lookup(name) != 0) return Fails(Failure::kExists, "file exists");
  disk_.Put(*at, id);
  return {};
}

SysResult<> Process::Remove(const std::string& path) {
  MODEL_BEGIN("unlink");
  const auto at = disk_.Split(path);
  const std::uint64_t id = disk_.Lookup(path);
  if (!at || id == 0) return Fails(Failure::kMissing, "no such file or directory");
  Disk::Inode& inode = disk_.inodes_.at(id);
  if (inode.kind == Disk::Inode::kDir) return Fails(Failure::kOther, "is a directory");
  if (!MayUnlink(at->dir, id)) return Fails(Failure::kDenied, "operation not permitted");
  // Reports success although the name stays visible; CloseInode drops it when the last handle
  // closes.
  if (disk_.options_.rules == Rules::kWindows && inode.open > 0) {
    inode.removed = true;
    return {};
  }
  disk_.Drop(*at, true);
  return {};
}

SysResult<Process::File> Process::OpenHeld(const std::string& path) {
  // Under Windows rules the handle is the hold, and a handle held open on an old file keeps a
  // rename over it from working.
  if (disk_.windows()) return Fails(Failure::kUnsupported, "not supported");
  MODEL_BEGIN("open held");
  if (!disk_.options_.locks) return Fails(Failure::kUnsupported, "no locks available");
  const std::uint64_t id = disk_.Lookup(path);
  if (id == 0) return Fails(Failure::kMissing, "no such file or directory");
  if (disk_.inodes_.at(id).kind != Disk::Inode::kFile) {
    return Fails(Failure::kOther, "not a regular file");
  }
  ++disk_.inodes_.at(id).open;
  files_[nextFile_] = {id};
  // Holders form a set, so several handles, of one process or more, can hold the same file at
  // once.
  disk_.held_[id].insert({this, nextFile_});
  return nextFile_++;
}

SysResult<> Process::RemoveUnheld(const std::string& path) {
  MODEL_BEGIN("remove unheld");
  if (!disk_.options_.locks) return Fails(Failure::kUnsupported, "no locks available");
  const auto at = disk_.Split(path);
  const std::uint64_t id = disk_.Lookup(path);
  if (!at || id == 0) return Fails(Failure::kMissing, "no such file or directory");
  const Disk::Inode& inode = disk_.inodes_.at(id);
  if (inode.kind != Disk::Inode::kFile) return Fails(Failure::kOther, "not a regular file");
  // Check and removal happen under one lock of the mutex, so no hold can come in between.
  if (Held(id)) return Fails(Failure::kBusy, "resource temporarily unavailable");
  if (!MayUnlink(at->dir, id)) return Fails(Failure::kDenied, "operation not permitted");
  // Under Windows rules a file that another opener still has open keeps its name until then.
  if (disk_.windows() && inode.open > 0) {
    disk_.inodes_.at(id).removed = true;
    return {};
  }
  disk_.Drop(*at, true);
  return {};
}

SysResult<std::vector<std::string>> Process::List(const std::string& dir) {
  MODEL_BEGIN("readdir");
  const auto at = disk_.DirKey(dir.empty() ? "/" : dir);
  if (!at) return Fails(Failure::kMissing, "no such file or directory");
  std::vector<std::string> names;
  for (const auto& [key, entry] : disk_.dirs_.at(*at).live) names.push_back(entry.first);
  // Keeps the names from every listing of this process, beyond the result handed back.
  listed_.insert(listed_.end(), names.begin(), names.end());
  return names;
}

SysResult<> Process::FlushDirectory(const std::string& dir) {
  MODEL_BEGIN("fsync dir");
  const auto at = disk_.DirKey(dir.empty() ? "/" : dir);
  if (!at) return Fails(Failure::kMissing, "no such file or directory");
  Disk::Dir& d = disk_.dirs_.at(*at);
  // The whole directory becomes lasting, including changes that other processes made, and later
  // power losses start from there.
  d.lasting = d.live;
  d.changes.clear();
  return {};
}

SysResult<Process::Lock> Process::LockDirectory(const std::string& dir, const Identity&,
                                                std::chrono::milliseconds wait) {
  // Spelled out in place of MODEL_BEGIN because the wait below has to let go of the mutex. The
  // identity is not compared; the path alone picks the directory.
  if (auto fault = Begin("flock")) return std::unexpected(*fault);
  std::unique_lock lock(disk_.mu_);
  if (!disk_.options_.locks) return Fails(Failure::kUnsupported, "no locks available");
  const std::uint64_t id = disk_.Lookup(dir.empty() ? "/" : dir);
  if (id == 0) return Fails(Failure::kMissing, "no such file or directory");
  for (long spins = 0;;) {
    const auto held = disk_.locks_.find(id);
    // A lock that this process holds already counts as taken too, so locking twice does not
    // succeed.
    if (held == disk_.locks_.end()) {
      disk_.locks_[id] = this;
      return static_cast<Lock>(id);
    }
    // No time passes in the model: a wait with an end ends at once.
    if (wait != kForever) return Fails(Failure::kBusy, "resource temporarily unavailable");
    // Two runs that wait for each other's lock wait for ever; the model says so instead.
    if (scheduler_ == nullptr || ++spins > 100000) {
      return Fails(Failure::kOther, "resource deadlock avoided");
    }
    // The holder needs the mutex to unlock. The wait steps the scheduler directly and not through
    // Begin, so however long it lasts, it adds nothing to the trace or to the call count that
    // plans go by.
    lock.unlock();
    scheduler_->Step(who_);
    lock.lock();
    // The process may have been ended while it waited, and must not take a lock then.
    if (ended_) return Fails(Failure::kOther, "stopped");
  }
}

// Seen only from the holder's own pid namespace, as /proc/locks shows it.
std::optional<std::uint32_t> Process::LockHolder(const std::string& dir, const Identity&) {
  // Takes no turn and can't be made to fail. The pointer to the holder is good under the mutex,
  // because End removes a process's locks before the object goes.
  const std::lock_guard lock(disk_.mu_);
  const auto held = disk_.locks_.find(disk_.Lookup(dir.empty() ? "/" : dir));
  if (held == disk_.locks_.end() || held->second->ns_ != ns_) return std::nullopt;
  return held->second->pid_;
}

void Process::Unlock(Lock lock) {
  const std::lock_guard guard(disk_.mu_);
  const auto held = disk_.locks_.find(static_cast<std::uint64_t>(lock));
  // Frees the lock if it is still this process's own. After End or PowerLoss the directory may be
  // locked by another, whose lock must stay.
  if (held != disk_.locks_.end() && held->second == this) disk_.locks_.erase(held);
}

}  // namespace model
