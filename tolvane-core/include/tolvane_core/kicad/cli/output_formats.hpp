// What an output file holds, told by its first bytes: the formats kicad-cli
// and tolvane write (PDF, SVG, PNG, Gerber and Gerber job files, Excellon,
// the netlists of every kind, IPC-D-356, IPC-2581, GenCAD, DXF, STEP, VRML
// and the other 3D models, ZIP, gzip and tar archives, KiCad's DRC and ERC
// reports, position files, CSV tables by their header). An existing file
// at an output is replaced only by a file of its own format, so a user's
// notes.pdf or o.net that holds something else is never lost to an export;
// and where KiCad marks every file of the format as its own (a PDF's
// producer, an SVG's description, a STEP header, Gerber attributes, a
// netlist's tool, an ODB++ archive's layout), only by one that carries the
// mark, so a vendor's datasheet, a drawing or a backup archive stays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_platform/fileio.hpp"

namespace tolvane::core::cli {

// How many first bytes the recognisers read, and how many last ones beside
// them: an IPC-2581 file names its maker after its dictionaries (28 KB into
// KiCad 10's pic_programmer), a PDF its producer in the document information
// near its end.
inline constexpr std::size_t kOutputHeadBytes = 1 << 20;
inline constexpr std::size_t kOutputTailBytes = 65536;

// What the recognisers read of the open file `file` of `size` bytes: its
// first kOutputHeadBytes, followed by its last kOutputTailBytes where it is
// longer.
platform::SysResult<std::string> read_output_sample(platform::FileHandle file, std::uint64_t size);

// The format the first bytes show, as a phrase for messages ("a PDF", "a
// Gerber file", "a CSV table whose header is 'Ref,Val,...'"); none when no
// format is known by them. `name` is the file's name: a table named .csv or
// .tsv is told by its header line.
std::optional<std::string> output_format_of(std::string_view head, const std::filesystem::path& name);

// Why a file of which `there` is read (read_output_sample) is not to be
// replaced by one that starts with `made` (both named as `name`): none when
// it may be. An empty file may always be; otherwise the two must be of one
// format (netlists of any format count as one), where the new one's format
// is none known, start alike (`sexp::content_kind`), and where KiCad marks
// the format, the file there must carry KiCad's mark.
std::optional<std::string> replacement_refusal(std::string_view there, std::string_view made,
                                               const std::filesystem::path& name);

}  // namespace tolvane::core::cli
