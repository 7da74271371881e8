#pragma once
// Unpacking a gzip-compressed tar archive into a folder, keeping every entry inside it.
#include <filesystem>

#include "common/result.h"

namespace vantorix::dist {

// Streams `archive` into `destination` (created as needed; existing files are replaced).
// A leading root or drive is dropped from entry names; entries with a ".." component,
// devices, FIFOs and sockets are skipped; a symbolic link is created only when its target
// stays inside `destination`, a hard link only when it names a file the archive wrote
// before (never a link, nor anything reached through one); nothing is written through a
// link, whether the archive made it or `destination` held it: a link on the way to an entry
// gives way to a folder. Once their entries are written, folders get the archive's group and
// other bits (less the umask's); their owner keeps reading, writing and searching. Errors: "open <archive>: ..." and "unpack <archive>: ...".
Result<Unit> unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Removes the symbolic links below `folder` whose targets lead out of it, by the rule above
// with `folder` as the destination: for a folder of an unpacked tree that moves on its own.
// Fails with "unpack <folder>: ..." when the folder cannot be walked to its end or such a
// link cannot be removed.
Result<Unit> remove_links_leaving(const std::filesystem::path& folder);

}  // namespace vantorix::dist
