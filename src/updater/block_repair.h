// Repair, resume and update of one file by its block map: only the blocks that differ from the
// map are fetched, with Range requests, and each is checked against the map before it is
// written. Any failure but a cancel leaves the whole file as the caller's way out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "updater/block_map.h"
#include "updater/download.h"
#include "updater/records.h"
#include "updater/server_link.h"

namespace dv::updater {

// What block work borrows from an install run.
struct BlockWork {
  const Downloader& downloads;
  const ServerLink& server;
  const Context& context;
  const std::string& origin;
  const std::string& token;
  const std::string& installDir;
};

// The entry's map, checked against the manifest: from the install folder's store when a good
// copy is there, else fetched into it.
Result<BlockMap> loadBlockMap(const BlockWork& work, const FileEntry& entry);

// Which blocks of the file (read up to the map's file size) differ from the map: a block past
// the file's end does. Hashes on `threads` threads (0: one per core, at least two), reading the
// file once.
Result<std::vector<bool>> damagedBlocks(const Context& context, const std::string& path, const BlockMap& map,
                                        unsigned threads = 0);

// Makes `target` the entry's file. Blocks of `source` that match the map are kept (copied when
// `source` is another file); the target is first cut or extended to the entry's size; the other
// blocks are fetched, checked and written in place. The whole file's SHA-256 is confirmed at
// the end. `onPlanned` learns the bytes to fetch before the first request. Returns the bytes
// fetched. A failure leaves the target detectably wrong, never passing as whole.
Result<int64_t> mendByBlocks(const BlockWork& work, const FileEntry& entry, const BlockMap& map,
                             const std::string& source, const std::string& target,
                             const std::function<void(int64_t bytesToFetch)>& onPlanned, const ByteCallback& onBytes);

// Checks an installed file of the entry's size by the map stored in the install folder, on
// `threads` threads as above: the entry's SHA-256 when every block matches, empty when one
// does not, nothing when no good map is stored (the whole file's digest decides then).
std::optional<std::string> digestByStoredMap(const Context& context, const std::string& installDir,
                                             const FileEntry& entry, const std::string& path, unsigned threads);

// Cuts a partial download after its leading blocks that match the map, so a resume keeps them
// and fetches from the first bad block on; the first `checkedBlocks` were checked already (as
// they arrived) and are not read again. The bytes of a block the partial ends inside of stay,
// for the download to complete and check. Returns the length kept.
Result<int64_t> keepGoodLeadingBlocks(const Context& context, const std::string& partial, const BlockMap& map,
                                      int64_t checkedBlocks = 0);

}  // namespace dv::updater
