#include "platform/replacement/transaction.h"

#include <algorithm>
#include <array>

#include "platform/exit_cleanup.h"
#include "platform/flush_line.h"
#include "platform/memory.h"
#include "platform/replacement/temp_name.h"

namespace platform::fs {

namespace {

// How long a run waits for the lock of a key store in silence before it says so.
constexpr std::chrono::milliseconds kQuietWait{3000};

// How many taken names a new file's name is tried against before the run gives up.
constexpr unsigned kAttempts = 100;

// The directory part of `path` with its separator ("dir/" of "dir/name"), the volume of a
// path relative to one ("c:" of "c:name"), "" for a bare name.
std::string DirectoryPart(std::string_view path, const path::PathRules& rules) {
  return std::string(path.substr(0, rules.dirLength(path)));
}

// The directory as a line names it: "." for the working directory.
std::string DirectoryOnLine(const std::string& dir) { return dir.empty() ? std::string(".") : dir; }

// The line of a run that waits for another's lock of `dir`: which process holds it, where the
// host can tell, else how to find it.
std::string WaitingLine(ReplacementOps& ops, const std::string& dir, const Identity& id) {
  if (const auto holder = ops.LockHolder(dir, id)) {
    return "pairforge: waiting for another run that replaces key files in " + DirectoryOnLine(dir) +
           " (held by process " + std::to_string(*holder) + ")\n";
  }
  return "pairforge: waiting for another run that replaces key files in " + DirectoryOnLine(dir) +
         " (find it with " + ops.LockHolderHint(dir) + ")\n";
}

std::string Text(std::string_view op, std::string_view path, const SysError& error) {
  return PathErrorText(op, path, error.text);
}

// Writes all of `bytes` to `file`; the error names `name`.
Result<> WriteAll(ReplacementOps& ops, ReplacementOps::File file, std::string_view bytes,
                  const std::string& name) {
  for (std::size_t done = 0; done < bytes.size();) {
    auto wrote = ops.Write(file, bytes.substr(done));
    if (!wrote) return Fail(Text("write", name, wrote.error()));
    if (*wrote == 0) return Fail("short write");
    done += *wrote;
  }
  return {};
}

// Gives the new file `file` at `path` what the old file at `oldPath` has: its access list,
// unless the new file is a `secret`, which keeps the one of its owner alone that it was made
// with, and its metadata. What the file system keeps none of, the new file keeps as it was
// made. The error names `name`.
Result<> TakeOld(ReplacementOps& ops, ReplacementOps::File file, const std::string& path,
                 const std::string& oldPath, const Metadata& old, bool secret,
                 const std::string& name) {
  SysResult<> taken;
  if (!secret) taken = ops.CopyAccessList(oldPath, path);
  if (taken || taken.error().kind == Failure::kUnsupported) {
    taken = ops.TakeMetadata(file, old, secret);
  }
  if (!taken && taken.error().kind != Failure::kUnsupported) {
    return Fail(Text("chmod", name, taken.error()));
  }
  return {};
}

// Windows refuses to replace a read-only or hidden file: the line says so in `denied`, the
// host's words for it, and names the mark. Nothing for a file without either.
std::optional<Error> KeptByMarks(const std::string& name, const std::string& denied,
                                 const Marks& marks) {
  if (!marks.readOnly && !marks.hidden) return std::nullopt;
  const char* which = !marks.hidden     ? "read-only"
                      : !marks.readOnly ? "hidden"
                                        : "read-only and hidden";
  return Error{PathErrorText("open", name, denied + " (the file is " + which + ")")};
}

}  // namespace

// A file or a name that this object made beside a key file, enlisted for removal should the
// process end; none while `path` is empty. It is `open` for as long as it has that name, where
// the host can hold it so (see LockFile): a sweep of another run then leaves it alone, and the
// host may need the open file to reveal it (see Created).
struct Replacement::Made {
  std::string path;
  int slot = -1;
  std::optional<ReplacementOps::File> open;
  bool hidden = false;
  std::optional<Identity> id;  // of a file Create made, where the host told it
};

struct Replacement::Entry {
  std::string name;    // as the caller gave it, for every error line
  std::string target;  // what the rename replaces: `name` with its links followed
  std::string dir;     // the directory part of `target`, where every file of the entry lies
  std::string base;    // the final name of `target`
  std::string form;    // `base` in the form the file system compares it in
  NameLimit limit;     // what the names made beside `target` must fit in
  bool secret = false;
  Identity dirId;
  std::optional<FileFacts> old;  // the file replaced, where there is one
  Made temp;                     // the new file, until it takes its name
  Made kept;                     // a second name of the old file, during the commit
  bool unsure = false;           // a rename that failed may have happened: `kept` is kept
  std::string doubt;             // a staged name whose rename failed, and seemed to happen
  std::string keptDoubt;         // a second name that seemed swept as soon as it was made
};

struct Replacement::Resolved {
  std::string target;
  SysResult<Node> node;  // what the status query on `target` found
};

struct Replacement::HeldLock {
  Identity id;
  ReplacementOps::Lock lock;
};

Replacement::Replacement(ReplacementOps& ops, const path::PathRules& rules)
    : ops_(ops), rules_(rules) {}

Replacement::~Replacement() { std::ignore = Discard({}); }

// --- Stage -------------------------------------------------------------------------------------

Result<> Replacement::Stage(std::string_view path, std::string_view contents, unsigned perm) {
  // What a secret is, decided here alone: a file that grants group and others nothing.
  const bool secret = (perm & 077) == 0;
  auto entry = std::make_unique<Entry>();
  entry->name = std::string(path);
  entry->secret = secret;
  auto resolved = Resolve(entry->name);
  Result<> staged = resolved ? Examine(*entry, std::move(*resolved))
                             : Result<>(std::unexpected(resolved.error()));
  if (staged) staged = Create(*entry, perm, secret);
  if (staged) staged = Write(*entry, contents, secret);
  if (staged) {
    entries_.push_back(std::move(entry));
    return {};
  }
  // The replacement is over: what was staged for it goes now, and what can't go is said.
  entries_.push_back(std::move(entry));
  return Discard(std::move(staged));
}

// Follows `name` through symbolic links to the file that they end at, which may not exist yet.
Result<Replacement::Resolved> Replacement::Resolve(const std::string& name) {
  std::string target = name;
  for (int hops = 0;; ++hops) {
    if (auto reaches = ReachesAFile(name, target); !reaches)
      return std::unexpected(reaches.error());
    auto node = ops_.Lstat(target);
    if (!node) {
      if (node.error().kind == Failure::kMissing) return Resolved{std::move(target), node};
      return Fail(Text("open", name, node.error()));
    }
    if (node->kind != Node::Kind::kLink) return Resolved{std::move(target), node};
    if (hops == 40) return Fail(PathErrorText("open", name, "too many levels of symbolic links"));
    if (auto follows = MayFollow(name, target); !follows) return std::unexpected(follows.error());
    auto to = ops_.ReadLink(target);
    if (!to) return Fail(Text("open", name, to.error()));
    target = rules_.isAbs(*to) ? *to : DirectoryPart(target, rules_) + *to;
  }
}

// What the target holds, in which directory, and that no file staged before is the same one.
Result<> Replacement::Examine(Entry& entry, Resolved resolved) {
  entry.target = std::move(resolved.target);
  entry.dir = DirectoryPart(entry.target, rules_);
  entry.base = entry.target.substr(entry.dir.size());
  entry.form = ops_.NameForm(entry.base);
  entry.limit = ops_.LongestName();
  // The status query that ended the links is the one that tells what the target is.
  auto old = OldFile(entry, std::move(resolved.node), false);
  if (!old) return std::unexpected(old.error());
  entry.old = *old;
  // A directory spelled as an earlier file's is that one's (a pair's two files, as a rule): the
  // lock in Commit is taken by this identity, whatever the directory has become meanwhile.
  if (const auto same =
          std::ranges::find(entries_, entry.dir, [](const auto& e) { return e->dir; });
      same != entries_.end()) {
    entry.dirId = (*same)->dirId;
  } else {
    auto dirId = ops_.DirectoryIdentity(entry.dir);
    if (!dirId) return Fail(Text("open", entry.name, dirId.error()));
    entry.dirId = *dirId;
  }
  // Two names of one file would leave it holding the last contents staged alone. One that is
  // not there yet is known by its directory's identity and its name; one that is there, by its
  // own identity, which only the lock in Commit keeps from changing meanwhile.
  for (const auto& other : entries_) {
    if (SameFile(entry, *other, false)) {
      return Fail(PathErrorText("open", entry.name, "same file as " + other->name));
    }
  }
  return {};
}

// The new file, hidden beside the target. An existing file's metadata is set by Write. Until
// then a secret is its owner's alone, and anything else is as a new file would be: Windows
// under Wine keeps the access rights that a file is made with, not those set on it afterwards.
Result<> Replacement::Create(Entry& entry, unsigned perm, bool secret) {
  auto made = NewFile(entry, perm, secret);
  if (!made) return std::unexpected(made.error());
  entry.temp = std::move(*made);
  return {};
}

// The contents, on disk, with the access list and metadata of the file replaced.
Result<> Replacement::Write(Entry& entry, std::string_view contents, bool secret) {
  const ReplacementOps::File file = *entry.temp.open;
  Result<> result;
  if (entry.old) {
    result =
        TakeOld(ops_, file, entry.temp.path, entry.target, entry.old->metadata, secret, entry.name);
  }
  if (result) result = WriteAll(ops_, file, contents, entry.name);
  return Finish(entry.temp, std::move(result), entry.name);
}

// --- Commit ------------------------------------------------------------------------------------

Result<> Replacement::Commit() {
  // Runs that write into one directory take turns, from here until the renames are flushed and
  // the leftovers gone: two runs of one key name would otherwise put the private key of one
  // beside the public key of the other.
  Lock();
  Result<> result = Recheck();
  if (result) result = KeepOld();
  if (result) {
    result = SetAsideKept(PlaceAll());
    // The renames, the give-back's and the setting aside too, last once their directories are
    // on disk; only then may the second names of the old files go.
    result = FlushDirectories(std::move(result));
  }
  result = DropKept(std::move(result));
  if (result) Sweep();
  return Discard(std::move(result));
}

// Every directory that files are staged in, in the order of their identities, so that two runs
// never wait for each other. Where a directory can't be locked, the line says so, and the commit
// goes on without.
void Replacement::Lock() {
  for (const Entry* entry : ByDirectory()) {
    auto lock = ops_.LockDirectory(entry->dir, entry->dirId, std::chrono::milliseconds(0));
    if (!lock && lock.error().kind == Failure::kBusy) {
      lock = ops_.LockDirectory(entry->dir, entry->dirId, kQuietWait);
      if (!lock && lock.error().kind == Failure::kBusy) {
        ops_.Warn(WaitingLine(ops_, entry->dir, entry->dirId));
        lock = ops_.LockDirectory(entry->dir, entry->dirId, ReplacementOps::kForever);
      }
    }
    if (lock) {
      locks_.push_back({entry->dirId, *lock});
    } else {
      ops_.Warn("pairforge: cannot lock " + DirectoryOnLine(entry->dir) + " (" + lock.error().text +
                "); runs that replace key files there must not overlap\n");
    }
  }
}

// What a target holds now, under the lock: another run may have replaced it since Stage. Two
// names staged that are one file by now are refused before anything is renamed.
Result<> Replacement::Recheck() {
  for (const auto& entry : entries_) {
    auto old = OldFile(*entry, ops_.Lstat(entry->target), true);
    if (!old) return std::unexpected(old.error());
    // The old file's looks as they are now: a chmod, chown or change of its access list made
    // while this run waited is kept, and so is a file that appeared meanwhile. One that went
    // meanwhile leaves the new file as it was given its looks.
    const bool changed = *old && (!entry->old || (*old)->metadata != entry->old->metadata);
    entry->old = *old;
    if (changed) {
      const ReplacementOps::File file = *entry->temp.open;
      Result<> taken = TakeOld(ops_, file, entry->temp.path, entry->target, entry->old->metadata,
                               entry->secret, entry->name);
      if (taken) {
        if (auto flushed = ops_.Flush(file); !flushed) {
          taken = Fail(Text("sync", entry->name, flushed.error()));
        }
      }
      if (!taken) return taken;
    }
  }
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (SameFile(*entries_[i], *entries_[j], true)) {
        return Fail(PathErrorText("open", entries_[i]->name, "same file as " + entries_[j]->name));
      }
    }
  }
  return {};
}

// The old file of every name but the last keeps a second, hidden name until all are in place,
// so that a rename that fails can give the earlier names their old files back: a hard link
// where the host makes one, a copy where it doesn't. Where none can be kept, nothing is renamed.
Result<> Replacement::KeepOld() {
  for (std::size_t i = 0; i + 1 < entries_.size(); ++i) {
    Entry& entry = *entries_[i];
    if (!entry.old) continue;
    // A link where one may be made; a copy where the host makes none, for another cause than a
    // name taken.
    bool copy = !MayLink(entry);
    if (!copy) {
      // Held before its second name appears, so that no sweep takes that name for a dead run's.
      auto first = ops_.OpenHeld(entry.target);
      const bool holds = first || first.error().kind != Failure::kUnsupported;
      std::optional<ReplacementOps::File> held;
      if (first) held = *first;
      auto linked = NewName(entry, [&](const std::string& path) -> SysResult<> {
        auto link = ops_.Link(entry.target, path);
        copy = !link && link.error().kind != Failure::kExists &&
               link.error().kind != Failure::kTooLong;
        if (!link || !holds) return link;
        // And by its new name: a run that could not lock the directory may have had the target
        // replaced in between. Where a sweep took the name first, it goes (or is said to be
        // left), and the next name is tried.
        auto second = ops_.OpenHeld(path);
        if (second) {
          if (held) std::ignore = ops_.Close(*held);
          held = *second;
          return {};
        }
        if (second.error().kind != Failure::kMissing) return {};
        // Gone already, where the sweep's removal came between the open and this one; the
        // name is tried once more at the end, in case the file system only said so.
        if (auto removed = ops_.Remove(path); !removed) {
          if (removed.error().kind != Failure::kMissing) {
            return std::unexpected(SysError{
                Failure::kOther,
                second.error().text + "; a copy of " + entry.name + " is left as " + path});
          }
          entry.keptDoubt = path;
        }
        return std::unexpected(SysError{Failure::kExists, second.error().text});
      });
      if (linked) {
        entry.kept = std::move(*linked);
        entry.kept.open = held;
        continue;
      }
      if (held) std::ignore = ops_.Close(*held);
      if (!copy) return std::unexpected(linked.error());
    }
    if (auto copied = Copy(entry); !copied) return copied;
  }
  return {};
}

// Every staged file in its place, or, after a rename that fails, the names already given new
// files their old ones back. Endings wait until every file is in place or given back: the
// process ends before the first rename or after the last.
Result<> Replacement::PlaceAll() {
  const exit_cleanup::HeldOff heldOff;
  // A file is held open until it has its name: a failure to close it comes after that, and is
  // said once every file is in place.
  Result<> closed;
  for (std::size_t placed = 0; placed < entries_.size(); ++placed) {
    Entry& entry = *entries_[placed];
    auto renamed = Reveal(entry.temp);
    if (renamed) renamed = ops_.Rename(entry.temp.path, entry.target);
    if (!renamed) {
      // A rename that failed may have happened all the same (a reply lost on the way, as NFS
      // may lose one): look before saying anything. The staged file still there, or another
      // file at the key file's name (someone removed the staged one), it did not; the staged
      // file at the key file's name, it did, and counts as done (should the staged name still
      // be there after all, the line will say so). Where that can't be told, nothing is given
      // back, which could put an old file beside a new one that has its name already: every
      // old file's second name is then all that is sure to hold it, and is kept for the user.
      const auto staged = ops_.Lstat(entry.temp.path);
      std::optional<bool> happened;
      if (staged) happened = false;
      if (!staged && staged.error().kind == Failure::kMissing && entry.temp.id) {
        if (const auto now = ops_.Probe(entry.target, true); now && now->id) {
          happened = *now->id == *entry.temp.id;
        }
      }
      if (!happened) {
        entry.unsure = true;
        return Fail(Text("rename", entry.name, renamed.error()));
      }
      if (!*happened) return Fail(Text("rename", entry.name, renamed.error()) + GiveBack(placed));
      entry.doubt = entry.temp.path;
    }
    exit_cleanup::Delist(entry.temp.slot);
    if (entry.temp.open) {
      if (auto done = ops_.Close(*entry.temp.open); !done && closed) {
        closed = Fail(Text("close", entry.name, done.error()));
      }
    }
    entry.temp = {};
  }
  return closed;
}

// After a failure, where a rename's outcome was guessed, or could not be told, a key file's
// name may hold the new file or the old one: every second name may be its old file's only one,
// and is set aside where no sweep takes it, as `result` then says.
Result<> Replacement::SetAsideKept(Result<> result) {
  if (result || std::ranges::none_of(entries_, [](const auto& entry) {
        return entry->unsure || !entry->doubt.empty();
      })) {
    return result;
  }
  for (const auto& entry : entries_) {
    if (entry->kept.path.empty()) continue;
    const std::string saved = SaveAside(*entry);
    result = Fail(result.error().message + "; the old " + entry->name + " is kept as " + saved);
    exit_cleanup::Delist(entry->kept.slot);
    Close(entry->kept);
    entry->kept = {};
  }
  return result;
}

// A second name left is of a file that still has its own name, or that is replaced for good.
// One that can't be removed is said, after what `result` says.
Result<> Replacement::DropKept(Result<> result) {
  for (const auto& entry : entries_) {
    if (entry->kept.path.empty()) continue;
    auto removed = ops_.Remove(entry->kept.path);
    Close(entry->kept);
    if (!removed) {
      result = Fail(
          (result ? Text("remove", entry->kept.path, removed.error()) : result.error().message) +
          "; a copy of " + entry->name + " is left as " + entry->kept.path);
    }
    exit_cleanup::Delist(entry->kept.slot);
    entry->kept = {};
  }
  return result;
}

// The renames (and a give-back's, after what `result` says) are only lasting once the
// directories that hold them are on disk. A failure names the directory, not a key file: the
// files are in place, only not known to last. A directory that can't be flushed at all (one
// the runner may write but not read, a file system that flushes none) is said on a line of its
// own.
Result<> Replacement::FlushDirectories(Result<> result) {
  std::vector<Identity> flushed;
  for (const auto& entry : entries_) {
    if (std::ranges::find(flushed, entry->dirId) != flushed.end()) continue;
    flushed.push_back(entry->dirId);
    auto synced = ops_.FlushDirectory(entry->dir);
    if (synced) continue;
    if (synced.error().kind == Failure::kUnsupported || synced.error().kind == Failure::kDenied) {
      ops_.Warn(CannotFlushLine(DirectoryOnLine(entry->dir), synced.error().text));
      continue;
    }
    const std::string failed = Text("sync", DirectoryOnLine(entry->dir), synced.error());
    result = Fail(result ? failed : result.error().message + "; " + failed);
  }
  return result;
}

// What runs that were killed or lost their power left beside these files (staged new keys,
// second names of old ones) outlives every later run unless one clears it: once this run's
// own files are in place. A file that a running process holds is left, whatever the process id
// in its name says: ids name processes in one pid namespace alone, and come back. Where files
// can't be held, nor the directory locked, runs must not overlap, as the line said: then what
// is left is a dead run's.
void Replacement::Sweep() {
  for (const Entry* entry : ByDirectory()) {
    auto names = ops_.List(entry->dir);
    if (!names) continue;
    const bool locked = std::ranges::find(locks_, entry->dirId, &HeldLock::id) != locks_.end();
    for (const std::string& name : *names) {
      const auto parsed = temporary::Parse(name);
      if (!parsed) continue;
      const std::string stemForm = ops_.NameForm(parsed->stem);
      const bool ofOurs = std::ranges::any_of(entries_, [&](const auto& e) {
        return e->dirId == entry->dirId && temporary::IsOf(*parsed, stemForm, e->form);
      });
      if (!ofOurs) continue;
      const std::string path = entry->dir + name;
      if (auto removed = ops_.RemoveUnheld(path);
          !removed && removed.error().kind == Failure::kUnsupported && !locked) {
        std::ignore = ops_.Remove(path);
      }
    }
  }
}

// --- What the phases share ---------------------------------------------------------------------

// What the final name of `entry`'s target holds, where `node` is what a status query on it
// found: nothing, or a regular file the caller may write. Its identity is told only where it is
// asked for: Stage compares none.
Result<std::optional<FileFacts>> Replacement::OldFile(const Entry& entry, SysResult<Node> node,
                                                      bool identity) {
  if (!node) {
    if (node.error().kind == Failure::kMissing) return std::nullopt;
    return Fail(Text("open", entry.name, node.error()));
  }
  if (node->kind == Node::Kind::kDirectory) {
    return Fail(PathErrorText("open", entry.name, "is a directory"));
  }
  if (node->kind != Node::Kind::kRegular) {
    return Fail(PathErrorText("open", entry.name, "not a regular file"));
  }
  // Replacing needs no write access to the file itself, but a file the caller may not write is
  // one the caller did not mean to have replaced. Windows refuses to open a read-only file for
  // writing, and the line says why; an administrator under Wine, which leaves the check to the
  // host's permissions, may open it, and is refused all the same.
  auto old = ops_.Probe(entry.target, identity);
  if (!old && old.error().kind == Failure::kDenied) {
    const auto marks = ops_.MarksOf(entry.target);
    if (auto kept = marks ? KeptByMarks(entry.name, old.error().text, *marks) : std::nullopt) {
      return std::unexpected(*kept);
    }
  }
  if (!old) return Fail(Text("open", entry.name, old.error()));
  if (old->kind != Node::Kind::kRegular) {
    return Fail(PathErrorText("open", entry.name, "not a regular file"));
  }
  if (auto kept = KeptByMarks(entry.name, ops_.TextFor(Condition::kAccessDenied), old->marks)) {
    return std::unexpected(*kept);
  }
  if (auto replaced = MayReplace(entry, *old); !replaced) return std::unexpected(replaced.error());
  return *old;
}

// Names that reach no file of their own are told before any call: a device that the host keeps
// in every directory (a serial port would take the key, a console the file's place), a stream
// of another file, and a name longer than any file's. Windows counts a name in UTF-16 units
// and refuses a longer one before any volume sees it; under Wine the volume below, which counts
// bytes, would say what it makes of it: the count is said here instead, and so is the count of
// bytes where the host keeps names in fewer bytes than its own count allows (Wine, which would
// cut a longer name short or find no file). A host that counts bytes says so itself.
Result<> Replacement::ReachesAFile(const std::string& name, const std::string& target) {
  if (rules_.namesADevice(target)) return Fail(PathErrorText("open", name, "not a regular file"));
  if (rules_.namesAStream(target)) {
    return Fail(PathErrorText("open", name, ops_.TextFor(Condition::kInvalidName)));
  }
  const NameLimit limit = ops_.LongestName();
  const std::string_view base = std::string_view(target).substr(rules_.dirLength(target));
  if (const std::size_t length = temporary::Length(base, limit);
      limit.utf16 && length > limit.max) {
    return Fail(PathErrorText("open", name,
                              "file name too long: " + std::to_string(length) +
                                  " UTF-16 characters, at most " + std::to_string(limit.max)));
  }
  if (base.size() > limit.bytes) {
    return Fail(PathErrorText("open", name,
                              "file name too long: " + std::to_string(base.size()) +
                                  " bytes in UTF-8, at most " + std::to_string(limit.bytes)));
  }
  return {};
}

// The link `link` is followed only where the kernel would follow it (fs.protected_symlinks): in
// a sticky directory that others may write (as /tmp), only a link of the runner's own or of the
// directory's owner, the superuser not excepted. Any other link there may have been planted by
// another user, and would hand them the key written through it, or have a file of the runner's
// replaced. The line then reads as the kernel's refusal. The name is the caller's, for the line.
Result<> Replacement::MayFollow(const std::string& name, const std::string& link) {
  const auto sticky = ops_.StickyOf(DirectoryPart(link, rules_));
  if (!sticky) return Fail(Text("open", name, sticky.error()));
  const auto runner = ops_.RunsAs();
  if (!*sticky || !(*sticky)->othersMayWrite || !runner) return {};
  const auto owner = ops_.OwnerOf(link);
  if (!owner) return Fail(Text("open", name, owner.error()));
  if (*owner == runner->user || *owner == (*sticky)->owner) return {};
  return Fail(PathErrorText("open", name, ops_.TextFor(Condition::kAccessDenied)));
}

// A key file in a sticky directory that others may write is replaced only where it is the
// runner's or the directory's owner's, as the kernel opens no other for writing there
// (fs.protected_regular): another user may have put it there, and would keep it, with the new
// key, since a replacement keeps the owner of the file it replaces.
Result<> Replacement::MayReplace(const Entry& entry, const FileFacts& old) {
  const auto sticky = ops_.StickyOf(entry.dir);
  if (!sticky) return Fail(Text("open", entry.name, sticky.error()));
  const auto runner = ops_.RunsAs();
  if (!*sticky || !(*sticky)->othersMayWrite || !runner) return {};
  if (old.metadata.owner == runner->user || old.metadata.owner == (*sticky)->owner) return {};
  return Fail(PathErrorText("open", entry.name, ops_.TextFor(Condition::kAccessDenied)));
}

// Whether a second name of `entry`'s old file may be made: in a sticky directory only the
// owner of a file, the directory's owner and the superuser may remove a name, and one that this
// run could not remove again must not be made. Where that is not known, none is made.
bool Replacement::MayLink(const Entry& entry) {
  const auto sticky = ops_.StickyOf(entry.dir);
  if (!sticky) return false;
  if (!*sticky) return true;
  const auto runner = ops_.RunsAs();
  if (!runner) return false;
  if (runner->superuser || runner->user == (*sticky)->owner) return true;
  const auto owner = ops_.OwnerOf(entry.target);
  return owner && *owner == runner->user;
}

// Whether two entries name one file, by their directory and name or, with `identities`, by
// the identities of the files they would replace.
bool Replacement::SameFile(const Entry& a, const Entry& b, bool identities) const {
  return (identities && a.old && b.old && a.old->id && a.old->id == b.old->id) ||
         (a.dirId == b.dirId && a.form == b.form);
}

// One entry for each directory that files are staged in, the first staged there, in the order
// of the directories' identities: the order in which every run locks them.
std::vector<const Replacement::Entry*> Replacement::ByDirectory() const {
  std::vector<const Entry*> byDir;
  for (const auto& entry : entries_) byDir.push_back(entry.get());
  std::ranges::stable_sort(byDir, {}, &Entry::dirId);
  const auto repeated = std::ranges::unique(byDir, {}, &Entry::dirId);
  byDir.erase(repeated.begin(), repeated.end());
  return byDir;
}

// A new name beside `entry`'s target, made by `make` (a creation or a link) under the first of
// up to kAttempts temporary names that is not taken, and enlisted for removal should the process
// end. A name that is taken fails with kExists, and the next is tried; a name that the volume
// refuses as too long (it counts more than the host said, or takes fewer) is cut a byte shorter
// and tried again, until the name refused is no longer than the key file's own, which is then
// too long itself; a failure of any other kind ends the tries. The error reads as an open of
// `entry`'s file.
Result<Replacement::Made> Replacement::NewName(
    Entry& entry, const std::function<SysResult<>(const std::string& path)>& make) {
  const std::uint32_t pid = ops_.ProcessId();
  SysError taken;
  std::size_t shortestRefused = 0;
  for (unsigned attempt = 0; attempt < kAttempts;) {
    Made made;
    made.path = entry.dir + temporary::Name(entry.base, entry.form, pid, serial_++, entry.limit);
    made.slot = exit_cleanup::Enlist(made.path);
    if (made.slot < 0) return Fail(PathErrorText("open", entry.name, "too many files staged"));
    auto done = make(made.path);
    if (done) return made;
    exit_cleanup::Delist(made.slot);
    if (done.error().kind == Failure::kTooLong) {
      // The key file's own name is the only one that must fit: the names beside it are cut.
      const std::size_t refused = made.path.size() - entry.dir.size();
      if (refused <= entry.base.size() || refused == shortestRefused) {
        return Fail(Text("open", entry.name, done.error()));
      }
      shortestRefused = refused;
      entry.limit.bytes = refused - 1;
      continue;
    }
    if (done.error().kind != Failure::kExists) return Fail(Text("open", entry.name, done.error()));
    taken = done.error();
    ++attempt;
  }
  return Fail(Text("open", entry.name, taken));
}

// A new file beside `entry`'s target, made with `perm` and hidden, under a new name, and open.
Result<Replacement::Made> Replacement::NewFile(Entry& entry, unsigned perm, bool secret) {
  ReplacementOps::Created file;
  auto made = NewName(entry, [&](const std::string& path) -> SysResult<> {
    auto created = ops_.Create(path, perm, secret);
    if (!created) return std::unexpected(created.error());
    file = *created;
    return {};
  });
  if (!made) return made;
  made->open = file.file;
  made->hidden = file.hidden;
  made->id = file.id;
  return made;
}

// Ends the writing of the file `made` that `result` tells of: on disk where all went well. It
// stays open, and so held, until it takes its lasting name or goes; a failure closes it. The
// error names `name`.
Result<> Replacement::Finish(Made& made, Result<> result, const std::string& name) {
  if (result) {
    if (auto flushed = ops_.Flush(*made.open); !flushed) {
      result = Fail(Text("sync", name, flushed.error()));
    }
  }
  if (result) return result;
  Close(made);
  return result;
}

// The file `made` hidden no longer: it is about to take a lasting name. It stays open, and held,
// until it has it; but a file that the host hid by an attribute (Windows) is closed once it is
// revealed, since there the open file shuts others out of it, as they open the key file.
SysResult<> Replacement::Reveal(Made& made) {
  if (!made.open || !made.hidden) return {};
  auto shown = ops_.Reveal(*made.open);
  Close(made);
  return shown;
}

// The file `made` closed, if it was open: it has its lasting name, or is about to go.
void Replacement::Close(Made& made) {
  if (made.open) std::ignore = ops_.Close(*made.open);
  made.open.reset();
}

// Keeps `entry`'s old file as a copy under a new name, with its metadata, flushed. On failure
// nothing of the copy is left, or the error says where it is.
Result<> Replacement::Copy(Entry& entry) {
  const std::string& name = entry.name;
  auto in = ops_.OpenRead(entry.target);
  if (!in) return Fail(Text("open", name, in.error()));
  // Its own owner's alone until it takes the old file's access list and metadata.
  auto made = NewFile(entry, 0600, true);
  if (!made) {
    std::ignore = ops_.Close(*in);
    return std::unexpected(made.error());
  }
  const ReplacementOps::File out = *made->open;
  Result<> result = TakeOld(ops_, out, made->path, entry.target, entry.old->metadata, false, name);
  std::array<char, 4096> buf;
  while (result) {
    auto n = ops_.Read(*in, buf);
    if (!n) result = Fail(Text("read", name, n.error()));
    if (!n || *n == 0) break;
    result = WriteAll(ops_, out, std::string_view(buf.data(), *n), name);
  }
  // The old private key.
  memory::Wipe(buf.data(), buf.size());
  std::ignore = ops_.Close(*in);
  result = Finish(*made, std::move(result), name);
  if (result) {
    entry.kept = std::move(*made);
    return {};
  }
  if (!ops_.Remove(made->path)) {
    result = Fail(result.error().message + "; a copy of " + name + " is left as " + made->path);
  }
  exit_cleanup::Delist(made->slot);
  return result;
}

// Gives the first `placed` names their old files back, the last first, and takes the new file
// away from a name that had none; what stays where it should not, the text returned says.
std::string Replacement::GiveBack(std::size_t placed) {
  std::string said;
  for (std::size_t i = placed; i-- > 0;) {
    Entry& entry = *entries_[i];
    if (!entry.kept.path.empty()) {
      // Where the old file can't have its name back, its second name is its only one now: it
      // stays, and the line says where.
      auto back = Reveal(entry.kept);
      if (back) back = ops_.Rename(entry.kept.path, entry.target);
      if (!back) said += "; the old " + entry.name + " is kept as " + SaveAside(entry);
      exit_cleanup::Delist(entry.kept.slot);
      Close(entry.kept);
      entry.kept = {};
    } else if (!entry.old && !ops_.Remove(entry.target)) {
      said += "; the new " + entry.name + " is left in place";
    }
  }
  return said;
}

// Gives the second name of `entry`'s old file, which could not be given back, a name that no
// sweep takes where it can, or the next run's sweep would take it; the name it then has.
std::string Replacement::SaveAside(Entry& entry) {
  const std::uint32_t pid = ops_.ProcessId();
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string saved =
        entry.dir + temporary::Saved(entry.base, entry.form, pid, serial_++, entry.limit);
    auto node = ops_.Lstat(saved);
    if (node) continue;  // taken: the next serial is tried
    if (node.error().kind != Failure::kMissing || !ops_.Rename(entry.kept.path, saved)) break;
    return saved;
  }
  return entry.kept.path;
}

// Removes what `made` names, if anything, and its place in the exit clean-up; the name that is
// left where it can't be removed, else "".
std::string Replacement::Forget(Made& made) {
  if (made.path.empty()) return "";
  std::string left;
  if (!ops_.Remove(made.path)) left = made.path;
  Close(made);
  exit_cleanup::Delist(made.slot);
  made = {};
  return left;
}

// Ends the replacement that `result` tells of: every staged file that has not taken its name
// goes, and one that can't is said after what `result` says.
Result<> Replacement::Discard(Result<> result) {
  for (const auto& entry : entries_) {
    // Only while no one holds it: a run of another pid namespace may have made that name since.
    if (!entry->keptDoubt.empty()) {
      auto removed = ops_.RemoveUnheld(entry->keptDoubt);
      if (!removed && removed.error().kind != Failure::kBusy && !result) {
        result = Fail(result.error().message + "; a copy of " + entry->name + " may be left as " +
                      entry->keptDoubt);
      }
    }
    std::string left = Forget(entry->temp);
    if (left.empty() && !result && !entry->doubt.empty() && !ops_.Remove(entry->doubt)) {
      left = entry->doubt;
    }
    // A commit that succeeded has placed every file. One whose rename may have happened may
    // have its staged name no more.
    if (!left.empty() && !result && entry->unsure) {
      result = Fail(result.error().message + "; a staged file for " + entry->name +
                    " may be left as " + left);
    } else if (!left.empty() && !result) {
      result = Fail(result.error().message + "; a staged file for " + entry->name + " is left as " +
                    left);
    }
  }
  entries_.clear();
  // The locks go last, once nothing of this object is left to see.
  for (const HeldLock& held : locks_) ops_.Unlock(held.lock);
  locks_.clear();
  return result;
}

StagedFiles::StagedFiles() : Replacement(HostReplacementOps(), path::HostRules()) {}

}  // namespace platform::fs
