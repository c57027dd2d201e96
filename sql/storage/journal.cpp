#include "sql/storage/journal.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>

#include "core/binary_record.h"
#include "core/internal_fault.h"
#include "core/kv/packed_value.h"
#include "core/parallel.h"
#include "core/row_key_range.h"
#include "core/try.h"
#include "sql/storage/key.h"

namespace quivel_sql {

using quivel_core::Error;
using quivel_core::fail;
using quivel_core::KVTransaction;
using quivel_core::Result;

namespace {

bool is_row_or_index_key(std::string_view key) {
  return !key.empty() && (key[0] == kRowKeyTag || key[0] == kIndexKeyTag);
}

// The stored epoch's successor and predecessor, given to the record.
Result<void> take_next_epoch(RangeChangeRecord& record, const std::string& epoch_key,
                             const quivel_core::CommitTimeReader& read) {
  QUIVEL_TRY_ASSIGN(std::optional<std::string> stored, read(epoch_key));
  if (!stored) {
    record.epoch = 1;
    record.previous_epoch = std::nullopt;
    return {};
  }
  if (stored->size() != 8) return fail(Error::InvalidFormat{"invalid range-change epoch state"});
  const std::uint64_t previous = read_u64_be(*stored, 0);
  if (previous == std::numeric_limits<std::uint64_t>::max()) {
    return fail(Error::InvalidFormat{"range-change epoch overflow"});
  }
  record.epoch = previous + 1;
  record.previous_epoch = previous;
  return {};
}

// What one key's change adds to the record: nothing, or a payload of the
// variant `kind`, with the index and the table of an index entry's row.
struct KeyChange {
  std::optional<std::uint32_t> kind;
  std::uint32_t index_id = 0;
  std::uint32_t table_id = 0;
};

constexpr std::uint32_t kRowPut = 0;
constexpr std::uint32_t kRowDelete = 1;
constexpr std::uint32_t kIndexPut = 2;
constexpr std::uint32_t kIndexDelete = 3;

// The change of a row or index key whose value differs before and after
// (`had` and `has`: whether it had one, has one).
Result<KeyChange> key_change(const IndexTables& index_tables, std::string_view key, bool had, bool has) {
  if (!had && !has) return KeyChange{};
  if (key[0] == kRowKeyTag) {
    if (auto decoded = quivel_core::CanonicalRowKey::decode(key); !decoded) {
      return fail(Error::InvalidFormat{
          fmt::format("invalid SQL row key in journal: {}", quivel_core::message(decoded.error()))});
    }
    return KeyChange{has ? kRowPut : kRowDelete};
  }
  if (key.size() < kMinIndexEntryLength) {
    return fail(Error::InvalidFormat{"invalid SQL secondary-index key in journal"});
  }
  const std::uint32_t index_id = read_u32_be(key, 1);
  auto table = index_tables.find(index_id);
  // An index created after the scope opened is not journaled.
  if (table == index_tables.end()) return KeyChange{};
  return KeyChange{has ? kIndexPut : kIndexDelete, index_id, table->second};
}

// The key of the row of table `table_id` an index entry points to.
std::string entry_row_key(std::uint32_t table_id, std::string_view index_key) {
  std::string row_key(1, kRowKeyTag);
  append_u32_be(row_key, table_id);
  row_key.append(index_key.substr(index_key.size() - 8));
  return row_key;
}

constexpr std::size_t kEntryRowKeySize = 13;

// A record staged for its commit: the header the commit completes, and
// the stored value with room for the longest header ahead of its payloads.
struct StagedRecord {
  std::shared_ptr<RangeChangeRecord> record;
  std::string value;
  // Where set, the payload count and the payloads, packed, after the
  // header room that `value` then holds alone.
  std::shared_ptr<quivel_core::PackedValue> packed;
  std::size_t room = 0;
  bool written = false;
};

// The room a record's header may take: with a previous epoch.
std::size_t header_room(const LocalRangeChangeJournal& journal) {
  RangeChangeRecord header;
  header.journal_id = journal.journal_id();
  header.previous_epoch = 0;
  header.replay_identity.assign(64, '0');
  return quivel_core::range_change_header_size(header);
}

// Gives the record the epoch after the stored one and writes it with the
// advanced counter. The header goes into the room ahead of the payloads,
// which are moved, not copied, into the writes.
Result<void> write_with_next_epoch(StagedRecord& staged, const std::string& epoch_key,
                                   const quivel_core::CommitTimeReader& read, quivel_core::WriteSet& writes) {
  if (staged.written) quivel_core::internal_fault("range-change record sequenced twice");
  RangeChangeRecord& record = *staged.record;
  QUIVEL_TRY(take_next_epoch(record, epoch_key, read));
  quivel_core::BinaryWriter header(quivel_core::range_change_header_size(record));
  quivel_core::write_range_change_header(record, header);
  if (header.data().size() > staged.room) quivel_core::internal_fault("range-change header outgrew its room");
  const std::size_t at = staged.room - header.data().size();
  std::copy(header.data().begin(), header.data().end(), staged.value.begin() + static_cast<std::ptrdiff_t>(at));
  // Only a journal's first record has no previous epoch to make room for.
  if (at > 0) staged.value.erase(0, at);
  std::string key = quivel_core::range_change_key(record);
  std::string counter;
  append_u64_be(counter, record.epoch);
  if (staged.packed) {
    staged.packed->prepend(staged.value);
    writes.put_packed(key, std::move(staged.packed));
  } else {
    writes.insert_or_assign(std::move(key), std::move(staged.value));
  }
  staged.written = true;
  writes.insert_or_assign(epoch_key, std::move(counter));
  return {};
}

// What each pending write of a walk in key order adds to the record: the
// payload variant, or kNoPayload.
struct ListedChanges {
  std::vector<std::uint8_t> kinds;  // one per write
  std::size_t count = 0;            // payloads
  std::size_t size = 8;             // of the stored payload list
};

// One pending write as the journal reads it, from a list or in place.
struct WriteView {
  std::string_view key;
  std::optional<std::string_view> before;
  std::optional<std::string_view> after;
};

WriteView view_of(const quivel_core::PendingWrite& w) {
  return {w.key, w.before ? std::optional<std::string_view>(*w.before) : std::nullopt,
          w.after ? std::optional<std::string_view>(*w.after) : std::nullopt};
}

constexpr std::uint8_t kNoPayload = 0xff;

}  // namespace

namespace {

// The identity of stored payloads handed over piece by piece, in order.
class ReplayHasher {
 public:
  ReplayHasher() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!context_) throw std::bad_alloc();
    hashed_ = EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
  }
  void add(std::string_view piece) {
    hashed_ = hashed_ && EVP_DigestUpdate(context_.get(), piece.data(), piece.size()) == 1;
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    hashed_ = hashed_ && EVP_DigestFinal_ex(context_.get(), digest, &length) == 1;
    if (!hashed_ || length != 32) quivel_core::internal_fault("SHA-256 of a range-change record failed");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(2 * length, '0');
    for (unsigned int i = 0; i < length; ++i) {
      out[2 * i] = kDigits[digest[i] >> 4];
      out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
  bool hashed_ = false;
};

// The identity of stored payloads that lie in `pieces`, in order.
std::string replay_identity_of_pieces(std::span<const std::string_view> pieces) {
  ReplayHasher hasher;
  for (const std::string_view piece : pieces) hasher.add(piece);
  return hasher.hex();
}

}  // namespace

std::string replay_identity_of(std::string_view stored_payloads) {
  return replay_identity_of_pieces(std::span<const std::string_view>(&stored_payloads, 1));
}

std::string replay_identity(const std::vector<RangeChangePayload>& payloads) {
  quivel_core::BinaryWriter out(quivel_core::range_change_payloads_size(payloads));
  quivel_core::write_range_change_payloads(payloads, out);
  return replay_identity_of(out.data());
}

Result<std::vector<RangeChangePayload>> LocalRangeChangeJournal::payload_between(const IndexTables& index_tables,
                                                                                 const KeyValueMap& before,
                                                                                 const KeyValueMap& after) {
  std::vector<RangeChangePayload> out;
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    const std::string* key;
    const std::string* old_value = nullptr;
    const std::string* new_value = nullptr;
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      key = &b->first;
      old_value = &(b++)->second;
    } else if (b == before.end() || a->first < b->first) {
      key = &a->first;
      new_value = &(a++)->second;
    } else {
      key = &a->first;
      old_value = &(b++)->second;
      new_value = &(a++)->second;
    }
    if (old_value && new_value && *old_value == *new_value) continue;

    if (!is_row_or_index_key(*key)) {
      quivel_core::internal_fault("range-change journal met a key outside the row and index keyspaces");
    }
    QUIVEL_TRY_ASSIGN(const KeyChange change,
                      key_change(index_tables, *key, old_value != nullptr, new_value != nullptr));
    if (!change.kind) continue;
    if (*change.kind == kRowPut) {
      out.push_back(RangeChangePayload::RowPut{*key, *new_value});
    } else if (*change.kind == kRowDelete) {
      out.push_back(RangeChangePayload::RowDelete{*key, *old_value});
    } else if (*change.kind == kIndexPut) {
      out.push_back(RangeChangePayload::IndexPut{change.index_id, *key, entry_row_key(change.table_id, *key)});
    } else {
      out.push_back(RangeChangePayload::IndexDelete{change.index_id, *key, entry_row_key(change.table_id, *key)});
    }
  }
  return out;
}

namespace {

// Adds the change of the next write of a walk in key order to `listed`,
// worked out as payload_between works it out.
Result<void> list_change(const IndexTables& index_tables, const WriteView& w, ListedChanges& listed) {
  std::uint8_t listed_kind = kNoPayload;
  if (is_row_or_index_key(w.key) && !(w.before && w.after && *w.before == *w.after)) {
    QUIVEL_TRY_ASSIGN(const KeyChange change,
                      key_change(index_tables, w.key, w.before.has_value(), w.after.has_value()));
    if (change.kind) {
      const std::uint32_t kind = *change.kind;
      listed_kind = static_cast<std::uint8_t>(kind);
      const std::size_t second = kind == kRowPut      ? w.after->size()
                                 : kind == kRowDelete ? w.before->size()
                                                      : kEntryRowKeySize;
      listed.size += quivel_core::range_change_payload_size(kind, w.key.size(), second);
      ++listed.count;
    }
  }
  listed.kinds.push_back(listed_kind);
  return {};
}

// The changes of the listed pending writes, or the first invalid key's
// error; none for a list out of key order, which is left for the maps to
// sort.
Result<std::optional<ListedChanges>> list_changes(const IndexTables& index_tables,
                                                  const std::vector<quivel_core::PendingWrite>& pending) {
  for (std::size_t i = 1; i < pending.size(); ++i) {
    if (pending[i].key <= pending[i - 1].key) return std::optional<ListedChanges>();
  }
  ListedChanges listed;
  listed.kinds.reserve(pending.size());
  for (const quivel_core::PendingWrite& w : pending) QUIVEL_TRY(list_change(index_tables, view_of(w), listed));
  return std::optional<ListedChanges>(std::move(listed));
}

// Writes the low `width` bytes of `v` at `at`, least significant first,
// as BinaryWriter writes a number; past them.
char* put_le(char* at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return at + width;
}

char* put_bytes(char* at, std::string_view bytes) {
  at = put_le(at, bytes.size(), 8);
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  return at + bytes.size();
}

// Writes one payload at `at` as quivel_core::write_range_change_payload
// writes it, into a value already sized for the record: a bulk statement's
// record holds a payload per row, and BinaryWriter writes its numbers a
// byte at a time. Past it.
char* put_payload(char* at, const quivel_core::RangeChangePayloadView& payload) {
  at = put_le(at, payload.kind, 4);
  if (payload.kind == kIndexPut || payload.kind == kIndexDelete) at = put_le(at, payload.index_id, 4);
  at = put_bytes(at, payload.first);
  return put_bytes(at, payload.second);
}

// The stored form of a listed change of `w` (of a kind with a payload);
// an index entry's row key is made in `row_key`, which the view borrows.
quivel_core::RangeChangePayloadView payload_of(const IndexTables& index_tables, std::uint32_t kind,
                                               const WriteView& w, std::string& row_key) {
  std::uint32_t index_id = 0;
  std::string_view second;
  if (kind == kRowPut) {
    second = *w.after;
  } else if (kind == kRowDelete) {
    second = *w.before;
  } else {
    index_id = read_u32_be(w.key, 1);
    row_key = entry_row_key(index_tables.at(index_id), w.key);
    second = row_key;
  }
  return {kind, index_id, w.key, second};
}

// Writes the payloads of listed changes in their stored form into
// [at, end), or `bytes` of them into a packer, which they fill exactly:
// given the writes of the walk that listed them, in the same order.
class PayloadWriter {
 public:
  PayloadWriter(const IndexTables& index_tables, const ListedChanges& listed, char* at, char* end)
      : index_tables_(&index_tables), listed_(&listed), at_(at), left_(static_cast<std::size_t>(end - at)) {}
  PayloadWriter(const IndexTables& index_tables, const ListedChanges& listed, std::size_t bytes,
                quivel_core::PackedValue::Packer& packer)
      : index_tables_(&index_tables), listed_(&listed), packer_(&packer), left_(bytes) {}

  void add(const WriteView& w) {
    if (next_ == listed_->kinds.size()) quivel_core::internal_fault("range-change record met an unlisted write");
    const std::uint32_t kind = listed_->kinds[next_++];
    if (kind == kNoPayload) return;
    const quivel_core::RangeChangePayloadView payload = payload_of(*index_tables_, kind, w, row_key_);
    const std::size_t size = quivel_core::range_change_payload_size(kind, w.key.size(), payload.second.size());
    if (size > left_) quivel_core::internal_fault("range-change record of an unforeseen size");
    left_ -= size;
    if (packer_ == nullptr) {
      at_ = put_payload(at_, payload);
      return;
    }
    written_.resize_and_overwrite(size, [&](char* data, std::size_t) {
      put_payload(data, payload);
      return size;
    });
    packer_->append(written_);
  }

  void finish() const {
    if (left_ != 0 || next_ != listed_->kinds.size()) {
      quivel_core::internal_fault("range-change record of an unforeseen size");
    }
  }

 private:
  const IndexTables* index_tables_;
  const ListedChanges* listed_;
  char* at_ = nullptr;
  quivel_core::PackedValue::Packer* packer_ = nullptr;
  std::size_t left_;
  std::size_t next_ = 0;
  std::string row_key_;  // of the last index entry, reused
  std::string written_;  // the last payload, on its way to the packer
};

// A value of `room` bytes for the header, cleared, then the payload count
// and room for `payload_bytes` bytes of payloads, not cleared: a writer
// fills every one of them, as it checks, and a bulk statement's record is
// a hundred megabytes to clear for nothing.
std::string record_value(std::size_t room, std::size_t count, std::size_t payload_bytes) {
  std::string out;
  out.resize_and_overwrite(room + 8 + payload_bytes, [room](char* data, std::size_t size) {
    std::memset(data, 0, room);
    return size;
  });
  put_le(out.data() + room, count, 8);
  return out;
}

// The payloads of listed changes in their stored form, after `room` bytes
// left for the header, written by the walk that lists them, each as it is
// listed, into a value that grows; the count goes in at the end. Each walk
// of a transaction's writes in place walks the committed data beside them,
// and a statement that changes a tenth of a large table spends as long
// again on a second walk as on the first.
class GrowingChangeEncoder {
 public:
  // `expected`: payload bytes to make room for at once.
  GrowingChangeEncoder(const IndexTables& index_tables, std::size_t room, std::size_t expected)
      : index_tables_(&index_tables), room_(room), out_(room + 8, '\0') {
    out_.reserve(room + 8 + expected);
  }

  void add(std::uint32_t kind, const WriteView& w) {
    if (kind == kNoPayload) return;
    const quivel_core::RangeChangePayloadView payload = payload_of(*index_tables_, kind, w, row_key_);
    const std::size_t at = out_.size();
    const std::size_t end = at + quivel_core::range_change_payload_size(kind, w.key.size(), payload.second.size());
    if (end > out_.capacity()) out_.reserve(std::max(end, 2 * out_.capacity()));
    // The size handed back is ours: this standard library may hand the
    // operation the capacity it grew to rather than the size asked for.
    out_.resize_and_overwrite(end, [&](char* data, std::size_t) {
      if (put_payload(data + at, payload) != data + end) {
        quivel_core::internal_fault("range-change record of an unforeseen size");
      }
      return end;
    });
  }

  // The payloads written so far.
  std::string_view payloads() const { return std::string_view(out_).substr(room_ + 8); }

  std::string finish(const ListedChanges& listed) && {
    if (out_.size() != room_ + listed.size) quivel_core::internal_fault("range-change record of an unforeseen size");
    put_le(out_.data() + room_, listed.count, 8);
    return std::move(out_);
  }

 private:
  const IndexTables* index_tables_;
  std::size_t room_;
  std::string out_;
  std::string row_key_;  // of the last index entry, reused
};

// The payloads of the listed changes in their stored form, after `room`
// bytes left for the header. Each pending write is let go of once written.
std::string encode_changes(const IndexTables& index_tables, const ListedChanges& listed, std::size_t room,
                           std::vector<quivel_core::PendingWrite>& pending) {
  std::string out = record_value(room, listed.count, listed.size - 8);
  PayloadWriter writer(index_tables, listed, out.data() + room + 8, out.data() + out.size());
  for (quivel_core::PendingWrite& w : pending) {
    writer.add(view_of(w));
    std::string().swap(w.key);
    w.before.reset();
    w.after.reset();
  }
  writer.finish();
  return out;
}

// Payload bytes up to which the walk that lists the changes writes them
// too. Past them the value written so far is let go of and a second walk
// writes them into a value sized up front: a statement that rewrites a
// whole large table would otherwise hold about twice its record while the
// value grows, at the peak of its memory.
constexpr std::size_t kOneWalkBytes = std::size_t{16} << 20;
// About the stored bytes of one change (a kind, two lengths, a key and a
// value or row key), for room made before the walk: a bulk statement's
// record would otherwise grow by doubling, each step a fresh block the
// size of the whole copied over. A change takes 21 bytes at least, so
// writes that pass kOneWalkBytes even at that size leave the record to
// the second walk from the start.
constexpr std::size_t kChangeBytesGuess = 64;
constexpr std::size_t kChangeBytesAtLeast = 21;

// Writes from which a record's walks run on several threads, and about as
// many as each thread takes at least: a thread takes tens of microseconds
// to start, and a walk of this many writes some milliseconds.
constexpr std::size_t kThreadWrites = std::size_t{1} << 14;
constexpr std::size_t kMostWalkThreads = 12;
// Stretches the writes are cut into for each thread that walks them, each
// thread taking the next stretch as it ends one. Stretches of equal counts
// of writes are not equal work: a row's change copies its row, an index
// entry's only its key, so that equal shares, one a thread, would leave
// the threads of index entries idle while those of rows walk on.
constexpr std::size_t kPartsPerThread = 4;

// One stretch of the pending writes, walked on a thread of its own where
// there are several.
struct PartWalk {
  quivel_core::KeyStretch stretch;
  ListedChanges listed;
  std::optional<Error> key_error;
  Result<bool> visited = false;
  std::optional<GrowingChangeEncoder> growing;
  std::size_t at = 0;  // where its payloads go in the record
  Result<void> written;
};

// walk(k, t) for each of n parts, on `threads` threads that each take the
// next part not yet taken; t tells the threads apart, below `threads`.
// On the calling thread alone where there is one.
void run_walks(std::size_t n, std::size_t threads, absl::FunctionRef<void(std::size_t, std::size_t)> walk) {
  if (n == 1 || threads < 2) {
    for (std::size_t k = 0; k < n; ++k) walk(k, 0);
    return;
  }
  std::atomic<std::size_t> next = 0;
  quivel_core::run_parts(std::min(n, threads), [&](std::size_t t) {
    for (std::size_t k = next.fetch_add(1, std::memory_order_relaxed); k < n;
         k = next.fetch_add(1, std::memory_order_relaxed)) {
      walk(k, t);
    }
  });
}

// The payloads of the transaction's pending writes read in place, after
// `room` bytes left for the header; false where the transaction cannot
// walk its writes, none when there are no changes.
//
// A large transaction's writes are cut into stretches, walked on several
// threads at once, whose misses on the committed data beside them
// overlap. The walk of a stretch lists and sizes its changes and writes
// them as it goes into a value of its own while they stay within its share
// of kOneWalkBytes; a second walk writes the others into their place in
// the record. One stretch alone writes after the header room, so that its
// value is the record. Nothing writes the transaction between the walks,
// and each before-image is what its snapshot held, so both walks see the
// same writes. The first failure in key order is the one handed back, a
// walk's before a key's, as one walk listing the writes would find it.
// Where every stretch wrote its payloads as it listed them, the record's
// identity is hashed from them while they are copied into it or packed,
// and left in `identity`: the hash is the longest step of a large record
// on one thread. A record the store keeps packed goes into `packed`, and
// the value handed back is then the header's room alone; one the second
// walk writes is packed as it is written, and hashed from there.
Result<std::optional<std::string>> visited_changes(const IndexTables& index_tables, KVTransaction& txn,
                                                   std::size_t room, bool& visited,
                                                   std::optional<std::string>& identity,
                                                   std::shared_ptr<quivel_core::PackedValue>& packed) {
  const std::size_t writes = txn.pending_writes_hint();
  std::vector<std::string> cuts;
  std::size_t threads = 1;
  if (writes >= 2 * kThreadWrites) {
    const std::size_t processors = quivel_core::usable_processors().value_or(1);
    threads = std::min({processors, kMostWalkThreads, writes / kThreadWrites});
    if (threads >= 2) cuts = txn.pending_write_cuts(threads * kPartsPerThread);
  }
  const std::size_t n = cuts.size() + 1;
  std::vector<PartWalk> parts(n);
  for (std::size_t k = 0; k < n; ++k) {
    parts[k].stretch.from = k == 0 ? std::string_view() : std::string_view(cuts[k - 1]);
    if (k + 1 < n) parts[k].stretch.to = cuts[k];
  }
  const std::size_t part_room = n == 1 ? room : 0;
  const std::size_t share = kOneWalkBytes / n;
  const std::size_t expected = std::min(writes / n * kChangeBytesGuess, share);
  const bool grow = writes <= kOneWalkBytes / kChangeBytesAtLeast;
  run_walks(n, threads, [&](std::size_t k, std::size_t) {
    PartWalk& part = parts[k];
    if (grow) part.growing.emplace(index_tables, part_room, expected);
    part.visited = txn.visit_pending_writes_in(
        part.stretch,
        [&](std::string_view key, std::optional<std::string_view> before,
            std::optional<std::string_view> after) -> Result<void> {
          if (part.key_error) return {};
          const WriteView w{key, before, after};
          if (auto r = list_change(index_tables, w, part.listed); !r) {
            part.key_error = std::move(r).error();
            return {};
          }
          if (part.growing) {
            part.growing->add(part.listed.kinds.back(), w);
            if (part.growing->payloads().size() > share) part.growing.reset();
          }
          return {};
        });
  });
  for (PartWalk& part : parts) {
    if (!part.visited) return std::unexpected(std::move(part.visited).error());
    if (!*part.visited) {
      if (n == 1) return std::optional<std::string>();
      quivel_core::internal_fault("pending writes cut for walks at once and then refused");
    }
  }
  visited = true;
  std::size_t count = 0;
  std::size_t payload_bytes = 0;
  for (PartWalk& part : parts) {
    if (part.key_error) return fail(std::move(*part.key_error));
    part.at = room + 8 + payload_bytes;
    count += part.listed.count;
    payload_bytes += part.listed.size - 8;
  }
  if (count == 0) return std::optional<std::string>();
  if (n == 1 && parts[0].growing) {
    return std::optional<std::string>(std::move(*parts[0].growing).finish(parts[0].listed));
  }
  const bool all_written = std::ranges::all_of(parts, [](const PartWalk& part) { return part.growing.has_value(); });
  // Where the store keeps long values packed, the record is packed here,
  // while another thread hashes it: the store would pack it after the
  // hash, on the commit's path. A record the second walk writes is packed
  // as it is written, a chunk at a time: held whole, it would stand beside
  // the writes it repeats, at the peak of the statement's memory.
  bool packs =
      8 + payload_bytes >= quivel_core::PackedValue::kPackFrom && txn.keeps_packed_values(room + 8 + payload_bytes);
  std::string out = packs ? std::string(room, '\0') : record_value(room, count, payload_bytes);
  // A packer for each thread of the second walk, which packs each part it
  // walks into a value of the part's own.
  std::vector<std::optional<quivel_core::PackedValue::Packer>> packers(packs ? threads : 0);
  std::vector<std::unique_ptr<quivel_core::PackedValue>> packed_parts(packs ? n : 0);
  // A stretch's payloads written as it listed them, copied to their place.
  const auto copy_written = [&](std::size_t k, quivel_core::PackedValue::Packer* packer) {
    const PartWalk& part = parts[k];
    const std::string_view written = part.growing->payloads();
    if (written.size() != part.listed.size - 8) quivel_core::internal_fault("range-change record of an unforeseen size");
    if (packer) {
      packer->append(written);
    } else if (!written.empty()) {
      std::memcpy(out.data() + part.at, written.data(), written.size());
    }
  };
  if (all_written) {
    std::string count_bytes(8, '\0');
    put_le(count_bytes.data(), count, 8);
    std::vector<std::string_view> pieces{count_bytes};
    for (const PartWalk& part : parts) pieces.push_back(part.growing->payloads());
    const auto hash = [&] { identity = replay_identity_of_pieces(pieces); };
    if (packs) {
      // Packed on this thread, whose heap the store's values come from.
      std::unique_ptr<quivel_core::PackedValue> record;
      quivel_core::run_beside(hash, [&] { record = quivel_core::PackedValue::pack(std::span(pieces).subspan(1)); });
      if (record) {
        record->prepend(count_bytes);
        packed = std::move(record);
        return std::optional<std::string>(std::move(out));
      }
      // Payloads that hardly compress are kept as they are.
      packs = false;
      out = record_value(room, count, payload_bytes);
      run_walks(n, threads, [&](std::size_t k, std::size_t) { copy_written(k, nullptr); });
      return std::optional<std::string>(std::move(out));
    }
    quivel_core::run_beside(
        [&] { run_walks(n, threads, [&](std::size_t k, std::size_t) { copy_written(k, nullptr); }); }, hash);
    return std::optional<std::string>(std::move(out));
  }
  run_walks(n, threads, [&](std::size_t k, std::size_t t) {
    PartWalk& part = parts[k];
    const std::size_t bytes = part.listed.size - 8;
    quivel_core::PackedValue::Packer* packer = nullptr;
    if (packs) {
      if (!packers[t]) packers[t].emplace();
      packer = &*packers[t];
    }
    if (part.growing) {
      copy_written(k, packer);
      part.growing.reset();
    } else {
      PayloadWriter writer = packer ? PayloadWriter(index_tables, part.listed, bytes, *packer)
                                    : PayloadWriter(index_tables, part.listed, out.data() + part.at,
                                                    out.data() + part.at + bytes);
      auto again = txn.visit_pending_writes_in(part.stretch,
                                               [&](std::string_view key, std::optional<std::string_view> before,
                                                   std::optional<std::string_view> after) -> Result<void> {
                                                 writer.add({key, before, after});
                                                 return {};
                                               });
      if (!again) {
        part.written = std::unexpected(std::move(again).error());
        // What the part packed goes with it, not into the next part.
        if (packer) packers[t].reset();
        return;
      }
      if (!*again) quivel_core::internal_fault("pending writes walked once and then refused");
      writer.finish();
    }
    if (packer) packed_parts[k] = packer->take();
  });
  for (PartWalk& part : parts) {
    if (!part.written) return std::unexpected(std::move(part.written).error());
  }
  if (packs) {
    std::string count_bytes(8, '\0');
    put_le(count_bytes.data(), count, 8);
    auto record = std::make_shared<quivel_core::PackedValue>();
    record->prepend(count_bytes);
    for (std::unique_ptr<quivel_core::PackedValue>& part : packed_parts) record->append(std::move(*part));
    ReplayHasher hasher;
    record->read_chunks([&](std::string_view chunk) { hasher.add(chunk); });
    identity = hasher.hex();
    packed = std::move(record);
  }
  return std::optional<std::string>(std::move(out));
}

// The payloads the long way: the pending writes sorted into maps first.
Result<std::vector<RangeChangePayload>> sorted_payloads(const IndexTables& index_tables,
                                                        std::vector<quivel_core::PendingWrite> pending) {
  KeyValueMap before;
  KeyValueMap after;
  for (quivel_core::PendingWrite& w : pending) {
    if (!is_row_or_index_key(w.key)) continue;
    if (w.before) before.emplace(w.key, std::move(*w.before));
    if (w.after) after.emplace(std::move(w.key), std::move(*w.after));
  }
  // A bulk statement's writes are held several times over here; each copy
  // goes as soon as the next one is made.
  std::vector<quivel_core::PendingWrite>().swap(pending);
  return LocalRangeChangeJournal::payload_between(index_tables, before, after);
}

// The payloads of the transaction's listed pending writes after `room`
// bytes for the header; none when there are no changes.
Result<std::optional<std::string>> listed_changes(const LocalRangeChangeJournal& journal, KVTransaction& txn,
                                                  std::size_t room) {
  QUIVEL_TRY_ASSIGN(quivel_core::PendingWrites pending, txn.journal_pending_writes());
  // Working the changes out any other way would mean copying and scanning
  // the whole row and index keyspace; the caller wraps such a transaction
  // so that it lists its writes instead.
  if (!pending) {
    return fail(Error::InvalidParameter{"transaction", "lists no pending writes for the range-change journal"});
  }
  QUIVEL_TRY_ASSIGN(std::optional<ListedChanges> listed, list_changes(journal.index_tables(), *pending));
  if (listed) {
    if (listed->count == 0) return std::optional<std::string>();
    return std::optional<std::string>(encode_changes(journal.index_tables(), *listed, room, *pending));
  }
  QUIVEL_TRY_ASSIGN(std::vector<RangeChangePayload> payloads,
                    sorted_payloads(journal.index_tables(), std::move(*pending)));
  if (payloads.empty()) return std::optional<std::string>();
  quivel_core::BinaryWriter out(room + quivel_core::range_change_payloads_size(payloads));
  out.raw(std::string(room, '\0'));
  quivel_core::write_range_change_payloads(payloads, out);
  return std::optional<std::string>(out.take());
}

// The staged record of the transaction's changes, none when there are none;
// with `keep_payloads` its record holds the payloads as they are stored.
Result<std::shared_ptr<StagedRecord>> stage_record(const LocalRangeChangeJournal& journal, KVTransaction& txn,
                                                   bool keep_payloads) {
  auto staged = std::make_shared<StagedRecord>();
  staged->room = header_room(journal);
  bool visited = false;
  std::optional<std::string> identity;
  QUIVEL_TRY_ASSIGN(std::optional<std::string> value,
                    visited_changes(journal.index_tables(), txn, staged->room, visited, identity, staged->packed));
  if (visited) {
    if (!value) return std::shared_ptr<StagedRecord>();
    staged->value = std::move(*value);
  } else {
    QUIVEL_TRY_ASSIGN(std::optional<std::string> listed_value, listed_changes(journal, txn, staged->room));
    if (!listed_value) return std::shared_ptr<StagedRecord>();
    staged->value = std::move(*listed_value);
  }
  staged->record = std::make_shared<RangeChangeRecord>();
  staged->record->journal_id = journal.journal_id();
  staged->record->generation = journal.generation();
  std::string unpacked;
  if (staged->packed && keep_payloads) staged->packed->unpack(unpacked);
  const std::string_view stored_payloads =
      staged->packed ? std::string_view(unpacked) : std::string_view(staged->value).substr(staged->room);
  staged->record->replay_identity = identity ? std::move(*identity) : replay_identity_of(stored_payloads);
  if (keep_payloads) {
    auto payloads = quivel_core::decode_range_change_payloads(stored_payloads);
    if (!payloads) quivel_core::internal_fault("range-change journal could not read back its own payloads");
    staged->record->payloads = std::move(*payloads);
  }
  // A transaction that cannot defer the sequencer runs it now, which
  // takes the value.
  QUIVEL_TRY(txn.sequence_at_commit(
      [staged, epoch_key = quivel_core::range_change_epoch_key(journal.journal_id())](
          const quivel_core::CommitTimeReader& read, quivel_core::WriteSet& writes) {
        return write_with_next_epoch(*staged, epoch_key, read, writes);
      }));
  return staged;
}

}  // namespace

Result<std::shared_ptr<const RangeChangeRecord>> LocalRangeChangeJournal::stage(KVTransaction& txn) && {
  QUIVEL_TRY_ASSIGN(std::shared_ptr<StagedRecord> staged, stage_record(*this, txn, true));
  if (!staged) return std::shared_ptr<const RangeChangeRecord>();
  // The commit fills in the epochs of the record handed back.
  return std::shared_ptr<const RangeChangeRecord>(staged->record);
}

Result<bool> LocalRangeChangeJournal::stage_stored(KVTransaction& txn) && {
  QUIVEL_TRY_ASSIGN(std::shared_ptr<StagedRecord> staged, stage_record(*this, txn, false));
  return staged != nullptr;
}

}  // namespace quivel_sql
