// Footprint files of KiCad 4 and 5: `(module NAME (layer F.Cu) (tedit …) …)`
// with bare names, model offsets in inches under `(at (xyz …))` and arcs given
// by centre, start and angle. KiCad 9 and 10 still open them; the readers here
// read such a file as the footprint text KiCad would save after opening it,
// and the writers refuse it by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::sexp {

// Whether a parsed footprint root is a `(module …)` list.
bool is_legacy_footprint(SexpNode root);

// The format a `(module …)` root is in, as a message names it: "KiCad 4's
// format (version 4)", "KiCad 5's format (version 20171130)", or, for the
// files of both that carry no version, "the format of KiCad 5 or older (a
// `(module …)` file without a version)".
std::string legacy_footprint_format(SexpNode root);

// Why an edit of such a file is refused, the format named and the way to
// convert it given.
std::string legacy_footprint_refusal(SexpNode root);

// The text of a `(module …)` footprint as KiCad 9 holds it once read:
// `(footprint "NAME" …)` with names, layers, pad numbers, texts and model
// paths quoted, a text's %R and %V as ${REFERENCE} and ${VALUE}, each model's inch `(at (xyz …))` as `(offset (xyz …))` in
// millimetres, `(attr through_hole)` where no (attr …) is written (KiCad takes
// such a part for a through-hole one), and each arc of centre, start and angle as start, mid and end.
// Every other byte stays as written. A text whose root is not `module`, or
// that does not parse (its reader reports that), is given back unchanged; an
// item that cannot be carried over is an error naming it, and so is a file
// KiCad does not load for a list nested where it reads only words and
// numbers (an fp_arc's (start (…) 0 0)), so that no reader takes it in part.
Result<std::string> modern_footprint_text(std::string_view text);

}  // namespace tolvane::sexp
