// The plan seals every input of the decision (the footprints as KiCad holds
// them, their saved text, the library files, the filters, the API level) in
// one revision, so an apply that replans on anything changed is refused
// rather than committing a plan nobody reviewed.
#include "refresh.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "tolvane_core/tool/result_records.hpp"
#include "tolvane_core/footprint/refresh/definition_items.hpp"
#include "tolvane_core/footprint/refresh/library_loading.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/api_carry.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/batch_commit.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/digest.hpp"
#include "tolvane_sexp/lock.hpp"

namespace tolvane::core::pcb_components {

namespace bt = kiapi::board::types;
namespace fs = std::filesystem;

namespace {

// Handed to the batch commit as its message. The whole refresh goes out as one commit, so a single
// text covers however many footprints it changes.
constexpr const char* kRefreshUndoMessage = "Update footprints from library";
constexpr const char* kToolName = "update_footprints_from_library";
// Put into the answer when a commit was made; a dry run, a conflict or a noop carries null
// instead, as there is nothing to undo.
constexpr const char* kUndoNote = "One undo in KiCad (Ctrl+Z) reverses the whole refresh.";

// A commit takes the whole plan or none of it, so the applied count is either n or 0: a plan of 5
// gives planned 5 and applied 0 before the commit, and 5 and 5 after it.
json count_pair(bool applied, std::uint64_t n) { return json{{"planned", n}, {"applied", applied ? n : 0}}; }

// Conflicts are built by hand rather than through count_pair because a conflict is never something
// that gets applied: their applied count stays 0 even in the answer to a commit, where the number
// comes from the readback differences.
json coverage_json(std::uint64_t selected, std::uint64_t changed, std::uint64_t unchanged, std::uint64_t conflicts,
                   std::uint64_t skipped, bool applied) {
  return json{{"selected", count_pair(applied, selected)},
              {"changed", count_pair(applied, changed)},
              {"unchanged", count_pair(applied, unchanged)},
              {"conflicts", json{{"planned", conflicts}, {"applied", 0}}},
              {"skipped_unlinked", count_pair(applied, skipped)},
              {"transport", "live_kicad_ipc"},
              {"atomicity", "single_kicad_undo_commit"}};
}

// A diagnostic that concerns the whole plan has no reference. It is written as null rather than
// left out, so every diagnostic has the same three keys.
json diagnostic_json(const RefreshDiagnostic& d) {
  return json{{"code", d.code}, {"message", d.message}, {"reference", d.reference ? json(*d.reference) : json()}};
}

json preserved_json(const footprint::Preserved& p) {
  return json{{"position", p.position}, {"rotation", p.rotation},   {"layer", p.layer},
              {"locked", p.locked},     {"kiid", p.kiid},           {"symbol_path", p.symbol_path},
              {"pad_nets", p.pad_nets}, {"instance_overrides", p.instance_overrides}};
}

// A field without text reads as the empty string, so an unset field and one holding empty text
// compare as equal in the readback.
std::string field_text(const bt::Field& field) { return field.has_text() ? field.text().text().text() : std::string(); }

// The same message always gives the same bytes.
std::string deterministic_bytes(const google::protobuf::Message& message) {
  std::string out;
  {
    // The inner scope is needed: the coded stream hands back its unused buffer when it is
    // destroyed, and only then does the string have its final length. Reading the string before
    // the closing brace could return missing or surplus bytes.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Protobuf otherwise leaves the order of map entries open, and two serializations of equal
    // messages could then give two revisions.
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

// Collects the inputs of a plan in call order and digests them at the end. The order of the pieces
// is part of the revision, so adding, dropping or moving a piece call changes every revision this
// tool hands out.
class RevisionHash {
 public:
  // The length goes in front of the bytes so that the borders between pieces count: "ab" then "c"
  // and "a" then "bc" would both join to "abc", but here they start with lengths 2 and 1 and so
  // digest differently.
  void piece(std::string_view bytes) {
    std::uint64_t n = bytes.size();
    char prefix[8];
    // Lowest byte first, written by shifts so the result does not depend on the machine's byte
    // order: a length of 300 (0x012c) becomes 2c 01 followed by six zero bytes. The cast in the
    // caller's data is harmless to the count, as each step keeps just 8 bits.
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    data_.append(prefix, 8);
    data_.append(bytes);
  }
  std::string hex() const { return sexp::sha256_hex(data_); }

 private:
  std::string data_;
};

// Used both for planning and for the readback after the commit, so the two sides are decoded the
// same way. One footprint that does not decode fails the whole read; skipping it would let a plan
// or a readback look complete when it is not.
Result<std::vector<bt::FootprintInstance>> read_board_footprints(const ipc::IpcClient& client,
                                                                 const ipc::DocumentSpecifier& board) {
  TOLVANE_ASSIGN_OR_RETURN(auto items, ipc::get_items_of_type(client, board, ipc::object_type::footprint));
  std::vector<bt::FootprintInstance> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    bt::FootprintInstance fp;
    if (!fp.ParseFromString(item.value())) return fail("KiCad sent an unreadable footprint: the bytes do not decode");
    out.push_back(std::move(fp));
  }
  return out;
}

// A linked footprint together with the library id it is planned against. The pointer borrows from
// the vector read_board_footprints returned, which must stay alive and must not grow while entries
// exist.
struct Entry {
  std::string library_id;
  const bt::FootprintInstance* footprint;
  std::string entry_name;
};

std::string kiid_of(const bt::FootprintInstance& fp) { return fp.id().value(); }

// The library nickname alone decides: a footprint with a definition but an empty nickname counts
// as unlinked, since there is no library to look it up in.
bool linked(const bt::FootprintInstance& fp) {
  return fp.has_definition() && fp.definition().has_id() && !fp.definition().id().library_nickname().empty();
}

// Gives the Library:Footprint form the library_ids filter is compared with, so nickname
// "Resistor_SMD" and entry "R_0603" make "Resistor_SMD:R_0603". Ask linked first; without a
// nickname the result would start with the colon.
std::string library_id_of(const bt::FootprintInstance& fp) {
  return fp.definition().id().library_nickname() + ":" + fp.definition().id().entry_name();
}

using text::joined;

}  // namespace

RefreshDiagnostic refresh_diagnostic(std::string code, std::string message, std::optional<std::string> reference) {
  return RefreshDiagnostic{std::move(code), std::move(message), std::move(reference)};
}

// Each difference is a phrase that refresh_readback places after "differs from what was sent: ",
// so a new check should add wording that fits there. The checks gather what they find instead of
// stopping at the first difference, except when the items cannot be decoded.
std::vector<std::string> readback_differences(const bt::FootprintInstance& sent, const bt::FootprintInstance& got) {
  std::vector<std::string> out;
  const footprint::Preserved p = footprint::preserved_flags(sent, got);
  if (!p.position || !p.rotation || !p.layer || !p.locked) out.emplace_back("its position, rotation, side or lock");
  const std::pair<const char*, std::pair<std::string, std::string>> fields[] = {
      {"reference", {field_text(sent.reference_field()), field_text(got.reference_field())}},
      {"value", {field_text(sent.value_field()), field_text(got.value_field())}}};
  // The first text is the sent one and the second the one KiCad holds, and the phrase turns them
  // round: sending value "10k" and reading back "22k" gives "its value is '22k', not '10k'".
  for (const auto& [name, texts] : fields)
    if (texts.first != texts.second)
      out.push_back("its " + std::string(name) + " is '" + texts.second + "', not '" + texts.first + "'");
  auto a = footprint::decode_definition_items(sent);
  auto b = footprint::decode_definition_items(got);
  // Without both item lists there is nothing to compare pad by pad, so the pad, count and
  // attribute checks below are skipped and this one phrase stands for them.
  if (!a || !b) {
    out.emplace_back("its items cannot be read");
    return out;
  }
  // Pads are matched by id and not by number, because several pads of one footprint may share a
  // number. This loop starts from the sent pads, so a pad that exists only in what KiCad holds
  // shows up through the pad count further down.
  for (const auto& pad : a->pads) {
    const bt::Pad* found = nullptr;
    for (const auto& other : b->pads)
      if (other.has_id() && other.id().value() == pad.id().value()) {
        found = &other;
        break;
      }
    if (found == nullptr) {
      out.push_back("pad '" + pad.number() + "' is missing");
    } else if (found->number() != pad.number() || found->net().name() != pad.net().name()) {
      out.push_back("pad '" + pad.number() + "' is pad '" + found->number() + "' on net '" + found->net().name() + "'");
    }
  }
  // Compares numbers, not content: 8 pads sent and 7 read back give "7 pads, not 8", in addition
  // to the phrase naming the missing pad.
  auto count = [&](std::size_t sent_n, std::size_t got_n, const char* name) {
    if (sent_n != got_n) out.push_back(std::to_string(got_n) + " " + name + ", not " + std::to_string(sent_n));
  };
  count(a->pads.size(), b->pads.size(), "pads");
  // Shapes and texts are added together on both sides, so the phrase speaks of drawings as one
  // group.
  count(a->graphic_shapes.size() + a->texts.size(), b->graphic_shapes.size() + b->texts.size(), "drawings");
  count(a->models.size(), b->models.size(), "3D models");
  const auto& x = sent.attributes();
  const auto& y = got.attributes();
  if (x.mounting_style() != y.mounting_style() || x.not_in_schematic() != y.not_in_schematic() ||
      x.exclude_from_position_files() != y.exclude_from_position_files() ||
      x.exclude_from_bill_of_materials() != y.exclude_from_bill_of_materials() ||
      x.exempt_from_courtyard_requirement() != y.exempt_from_courtyard_requirement() ||
      x.do_not_populate() != y.do_not_populate() || x.allow_soldermask_bridges() != y.allow_soldermask_bridges())
    out.emplace_back("its attributes");
  return out;
}

json change_row_json(const footprint::ChangeRow& row) {
  return json{{"reference", row.reference},       {"library_id", row.library_id},
              {"changed_domains", row.changed_domains}, {"pads_added", row.pads_added},
              {"pads_removed", row.pads_removed}, {"nets_dropped", row.nets_dropped},
              {"preserved", preserved_json(row.preserved)}};
}

// The order of the status tests matters. Applied comes first, so differences found after a commit
// are listed as diagnostics under "applied" and do not turn it into a "conflict". Before a commit,
// one diagnostic outweighs any number of updates, and "ready" means there is something to apply
// and nothing in its way.
json refresh_result_object(const RefreshPlan& plan, bool applied) {
  const char* status = applied                     ? "applied"
                       : !plan.diagnostics.empty() ? "conflict"
                       : !plan.updates.empty()     ? "ready"
                                                   : "noop";
  json changes = json::array();
  // Planned updates are listed under "conflict" too, so the caller can see what would change once
  // the diagnostics are dealt with.
  for (const auto& u : plan.updates) changes.push_back(change_row_json(u.change));
  json diagnostics = json::array();
  for (const auto& d : plan.diagnostics) diagnostics.push_back(diagnostic_json(d));
  return json{{"status", status},
              {"plan_revision", plan.plan_revision},
              {"changes", std::move(changes)},
              {"coverage", coverage_json(plan.selected, plan.changed, plan.unchanged, plan.diagnostics.size(),
                                         plan.skipped_unlinked, applied)},
              {"diagnostics", std::move(diagnostics)},
              {"undo", applied ? json(kUndoNote) : json()}};
}

CallToolResult refresh_result_json(const RefreshPlan& plan, bool applied) {
  return json_text_result(refresh_result_object(plan, applied));
}

// Counts are zero and the revision is null because no plan was made, which leaves the caller no
// revision to apply. The answer keeps the shape of refresh_result_object, so both are read the
// same way, but is sent as an error.
CallToolResult preflight_conflict_result(std::string message) {
  json out{{"status", "conflict"},
           {"plan_revision", nullptr},
           {"changes", json::array()},
           {"coverage", coverage_json(0, 0, 0, 0, 0, false)},
           {"diagnostics", json::array({diagnostic_json(refresh_diagnostic("preflight_conflict", std::move(message)))})},
           {"undo", nullptr}};
  return error_text_result(out.dump());
}

namespace {

// The board's footprints the request names, by reference (each reference
// held by exactly one, else a diagnostic) and library id.
std::vector<const bt::FootprintInstance*> selected_footprints(const std::vector<bt::FootprintInstance>& footprints,
                                                              const RefreshRequest& request, RefreshPlan& plan) {
  // The pointers borrow from the footprints argument, so the caller has to keep that vector
  // unchanged while it uses the selection. Without a reference filter they follow the board's
  // order, otherwise the order of the request.
  std::vector<const bt::FootprintInstance*> selection;
  if (!request.references) {
    for (const auto& fp : footprints) selection.push_back(&fp);
  } else {
    std::unordered_map<std::string, std::vector<const bt::FootprintInstance*>> by_reference;
    // Grouping the whole board first is what makes the count known: taking the first match would
    // hide that "R1" exists twice and refresh an arbitrary one of them.
    for (const auto& fp : footprints) by_reference[ipc::footprint_reference(fp)].push_back(&fp);
    for (const auto& reference : *request.references) {
      auto it = by_reference.find(reference);
      const std::size_t n = it == by_reference.end() ? 0 : it->second.size();
      if (n == 1) {
        selection.push_back(it->second.front());
      } else if (n == 0) {
        plan.diagnostics.push_back(refresh_diagnostic(
            "reference_not_found", "no footprint on the board has the reference '" + reference + "'", reference));
      } else {
        plan.diagnostics.push_back(refresh_diagnostic(
            "reference_ambiguous",
            std::to_string(n) + " footprints on the board have the reference '" + reference + "'", reference));
      }
    }
  }
  if (request.library_ids) {
    // This filter narrows what the references left over. It also removes unlinked footprints, so
    // with library_ids given they are not counted as skipped; without it they pass through and the
    // caller counts them.
    std::erase_if(selection, [&](const bt::FootprintInstance* fp) {
      return !linked(*fp) || std::find(request.library_ids->begin(), request.library_ids->end(), library_id_of(*fp)) ==
                                 request.library_ids->end();
    });
  }

  return selection;
}

// Each linked footprint planned against its library footprint: an update
// where the library's differs, or a diagnostic where the library cannot be
// read or KiCad's API would drop what the saved board holds of it. Each
// library read goes into `used`.
void plan_library_updates(const std::vector<Entry>& entries, const ApiCarryScan& carry, bool api_level,
                          footprint::LibraryFootprintCache& cache,
                          std::map<std::string, footprint::LibraryFootprintEntry>& used, RefreshPlan& plan) {
  // Every entry ends in exactly one of three places: an update, the unchanged count or a
  // diagnostic. With 12 entries of which 9 differ, 2 match and 1 has an unreadable library, the
  // plan gets 9 updates, 2 unchanged and 1 more diagnostic.
  for (const auto& e : entries) {
    const std::string reference = ipc::footprint_reference(*e.footprint);
    // One lookup serves all footprints with the same library id, so they are planned against the
    // same text, and that text is the one the revision later covers. The map's elements do not
    // move when others are inserted, so the reference taken from the slot stays valid.
    auto [slot, fresh] = used.try_emplace(e.library_id);
    if (fresh) slot->second = cache.lookup(e.library_id);
    const footprint::LibraryFootprintEntry& library = slot->second;
    // This test stands after the lookup, so the library of a footprint refused here is still
    // recorded in used and takes part in the revision.
    if (auto found = carry.find(kiid_of(*e.footprint)); found != carry.end()) {
      const auto phrases = api_carry_loss_phrase(found->second, api_level, false);
      if (!phrases.empty()) {
        plan.diagnostics.push_back(refresh_diagnostic(
            "instance_data_not_carried",
            reference + ": KiCad's API cannot carry " + joined(phrases, " and ") +
                ", so refreshing it here would drop it (as the saved board shows it). Refresh it with KiCad's "
                "Tools > Update Footprints from Library instead.",
            reference));
        continue;
      }
    }
    if (const auto* definition = library.definition()) {
      auto update = footprint::refresh_replacement(*e.footprint, *definition, e.entry_name, api_level);
      if (!update) {
        plan.diagnostics.push_back(refresh_diagnostic(
            std::string(footprint::kUnsupportedLibraryFootprint),
            reference + " (" + e.library_id + "): " + update.error().message(), reference));
      } else if (!update->change.changed_domains.empty()) {
        // Reference and library id are filled in here, before the update is moved into the plan,
        // because the answer's change rows and the readback messages take them from the change
        // record.
        update->change.reference = reference;
        update->change.library_id = e.library_id;
        plan.updates.push_back(std::move(*update));
      } else {
        ++plan.unchanged;
      }
    } else {
      const auto* failure = library.failure();
      std::string message = reference + " (" + e.library_id + "): " + failure->message;
      if (auto ways = footprint::live_footprint_ways_on(*failure, footprint::LiveFootprintTool::update_from_library);
          !ways.empty())
        message += ". Nothing of this refresh was sent to KiCad. " + ways + ".";
      plan.diagnostics.push_back(refresh_diagnostic(failure->code, std::move(message), reference));
    }
  }
}

// What KiCad holds after the commit, held against what was sent: each
// difference a diagnostic. Each update's preserved flags are read from it.
std::vector<RefreshDiagnostic> refresh_readback(std::vector<footprint::FootprintUpdate>& updates,
                                                const std::vector<bt::FootprintInstance>& after) {
  std::unordered_map<std::string, const bt::FootprintInstance*> held;
  // Keyed by id and not by reference, since references need not be unique on a board, while the
  // replacement is looked up by the id it was sent under.
  for (const auto& fp : after) held[kiid_of(fp)] = &fp;
  std::vector<RefreshDiagnostic> readback;
  for (auto& u : updates) {
    const std::string& reference = u.change.reference;
    auto it = held.find(kiid_of(u.replacement));
    if (it == held.end()) {
      readback.push_back(refresh_diagnostic("board_readback_differs",
                                            reference + ": KiCad no longer lists the refreshed footprint.", reference));
      // With nothing read back there is nothing to compare, so this update keeps the preserved
      // flags it got when it was planned.
      continue;
    }
    for (const auto& phrase : readback_differences(u.replacement, *it->second))
      readback.push_back(refresh_diagnostic(
          "board_readback_differs",
          reference + ": the footprint KiCad holds differs from what was sent: " + phrase +
              ". The commit has been applied; check the footprint before relying on it.",
          reference));
    // Two different comparisons meet here: the differences above hold the board against the
    // replacement that was sent, while these flags hold it against the update's placed footprint.
    // The answer thus reports what was kept according to the board and not according to the plan.
    u.change.preserved = footprint::preserved_flags(u.placed, *it->second);
  }
  return readback;
}

}  // namespace

// Dry run and apply take the same path up to the revision, which is how an apply can prove that it
// is about to commit what the dry run showed. The steps before the commit only read, so an early
// return there leaves the board as it was.
Result<CallToolResult> plan_footprint_refresh(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board,
                                              const RefreshRequest& request) {
  TOLVANE_ASSIGN_OR_RETURN(auto version, ipc::get_version(client));
  const bool api_level = ipc::api_carries_points_and_fab_properties(version);
  TOLVANE_ASSIGN_OR_RETURN(auto footprints, read_board_footprints(client, board));
  // The saved file is needed beside the live footprints because it shows data that KiCad's API
  // does not carry. If it cannot be read, such a loss could go unnoticed, so the refresh fails.
  auto saved = sexp::read_file_string(platform::utf8_path(request.board));
  if (!saved) return fail("cannot read the saved board " + request.board + ": " + saved.error().describe());
  const ApiCarryScan carry = scan_api_carry_data(*saved);

  RefreshPlan plan;
  const std::vector<const bt::FootprintInstance*> selection = selected_footprints(footprints, request, plan);

  RevisionHash hash;
  // The request's filters are sealed as well, in the order given: a dry run for R1, R2 and an
  // apply for R2, R1 have different revisions. The dry_run flag is left out on purpose of
  // matching, since with it the two calls could never agree.
  hash.piece("tolvane update_footprints_from_library 1");
  hash.piece(api_level ? "api 10.0.7" : "api 10.0");
  hash.piece("references");
  if (!request.references) hash.piece("all");
  else for (const auto& r : *request.references) hash.piece(r);
  hash.piece("library_ids");
  if (!request.library_ids) hash.piece("all");
  else for (const auto& id : *request.library_ids) hash.piece(id);

  std::vector<Entry> entries;
  for (const auto* fp : selection) {
    if (!linked(*fp)) {
      ++plan.skipped_unlinked;
      continue;
    }
    entries.push_back(Entry{library_id_of(*fp), fp, fp->definition().id().entry_name()});
  }
  // Unlinked footprints are already out, so selected and skipped_unlinked do not overlap: 10
  // chosen footprints with 2 unlinked give 8 and 2.
  plan.selected = entries.size();
  // The pointers into entries are taken once the vector has its final size; adding an entry after
  // this point could leave them dangling.
  std::vector<const Entry*> by_kiid;
  for (const auto& e : entries) by_kiid.push_back(&e);
  // Sorting by id keeps the revision the same when KiCad lists the same footprints in another
  // order. The entries themselves stay in selection order, and so do the updates and diagnostics
  // made from them.
  std::stable_sort(by_kiid.begin(), by_kiid.end(),
                   [](const Entry* a, const Entry* b) { return kiid_of(*a->footprint) < kiid_of(*b->footprint); });
  for (const Entry* e : by_kiid) {
    // Only the chosen footprints are sealed, so an edit to a footprint outside the selection does
    // not make the revision stale.
    hash.piece(deterministic_bytes(*e->footprint));
    auto found = carry.find(kiid_of(*e->footprint));
    hash.piece(found == carry.end() ? std::string_view("not saved") : std::string_view(found->second.text));
  }

  footprint::LibraryFootprintCache cache(platform::utf8_path(request.board), api_level);
  std::map<std::string, footprint::LibraryFootprintEntry> used;
  plan_library_updates(entries, carry, api_level, cache, used, plan);
  // This has to follow plan_library_updates, which fills the map. Being a std::map it is walked in
  // id order, whichever footprint asked for a library first. A failed read is sealed with its code
  // and message, so a library that becomes readable, or fails in another way, changes the
  // revision.
  for (const auto& [id, library] : used) {
    hash.piece(id);
    hash.piece(library.text ? std::string_view(*library.text) : std::string_view("unread"));
    if (const auto* failure = library.failure()) {
      hash.piece(failure->code);
      hash.piece(failure->message);
    }
  }
  plan.plan_revision = hash.hex();
  plan.changed = plan.updates.size();

  // One diagnostic holds back the whole refresh: with 40 footprints ready and one reference not
  // found, none is sent. As this comes before the revision test, the caller sees the actual
  // conflict rather than a stale revision.
  if (request.dry_run || !plan.diagnostics.empty()) return refresh_result_json(plan, false);
  // read_refresh_request already refuses an apply without a revision, but this function can be
  // called on its own, so a missing revision is treated like a wrong one. The updates are dropped
  // so that the answer does not offer changes the caller has not seen in a dry run.
  if (!request.expected_revision || *request.expected_revision != plan.plan_revision) {
    plan.updates.clear();
    plan.diagnostics = {refresh_diagnostic("stale_plan_revision",
                                           "The live footprints, their libraries or the saved board changed since "
                                           "the dry run; run a new dry run and apply its plan revision.")};
    return refresh_result_json(plan, false);
  }
  // Nothing differs, so the answer is "noop" and no commit is opened; an empty one would add
  // nothing worth undoing.
  if (plan.updates.empty()) return refresh_result_json(plan, false);

  std::vector<ipc::AnyItem> items;
  items.reserve(plan.updates.size());
  for (const auto& u : plan.updates) items.push_back(ipc::pack_any(u.replacement, ipc::message_names::footprint));
  TOLVANE_TRY(ipc::run_batch_commit_with_recovery<bool>(
      client, board, kRefreshUndoMessage, std::chrono::seconds(30), std::chrono::seconds(30),
      [&](const ipc::IpcClient& c) -> Result<bool> {
        TOLVANE_TRY(ipc::update_items(c, board, items));
        return true;
      }));

  TOLVANE_ASSIGN_OR_RETURN(auto after, read_board_footprints(client, board));
  std::vector<RefreshDiagnostic> readback = refresh_readback(plan.updates, after);
  // The plan had no diagnostics when it got past the checks above, so the list now holds just the
  // readback's findings. They are reported, not rolled back.
  plan.diagnostics = std::move(readback);
  return refresh_result_json(plan, true);
}

namespace {

// Absent or null: none; otherwise the strings in their given order.
Result<std::optional<std::vector<std::string>>> read_optional_filter(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::vector<std::string>>{};
  if (!it->is_array()) return std::unexpected(refuse_argument(key, "must be an array of strings"));
  if (it->empty())
    return std::unexpected(refuse_argument(key, "must not be empty: an empty filter would select nothing"));
  std::vector<std::string> out;
  for (const auto& v : *it) {
    // The type test must come first, because get_ref demands a value that is a string; the empty
    // check relies on it.
    if (!v.is_string() || v.get_ref<const std::string&>().empty())
      return std::unexpected(refuse_argument(key, "must hold only non-empty strings"));
    out.push_back(v.get<std::string>());
  }
  return std::optional(std::move(out));
}

}  // namespace

Result<RefreshRequest> read_refresh_request(const json& args) {
  RefreshRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  // Strict, unlike the lenient dry runs: an apply is never guessed from a
  // value that is no boolean.
  TOLVANE_ASSIGN_OR_RETURN(request.dry_run, flag_arg(args, "dry_run", true, FlagRefusal::Invalid));
  // A null revision counts as absent. A revision sent along with a dry run still has to be a
  // string, though the dry run does not compare it.
  if (auto e = args.find("expected_plan_revision"); e != args.end() && !e->is_null()) {
    if (!e->is_string()) return std::unexpected(refuse_argument("expected_plan_revision", "must be a string"));
    request.expected_revision = e->get<std::string>();
  }
  if (!request.dry_run && !request.expected_revision)
    return std::unexpected(refuse_argument("expected_plan_revision", "required when dry_run is false"));
  TOLVANE_ASSIGN_OR_RETURN(request.references, read_optional_filter(args, "references"));
  TOLVANE_ASSIGN_OR_RETURN(request.library_ids, read_optional_filter(args, "library_ids"));
  return request;
}

ToolAnswer update_footprints_from_library(const RefreshRequest& request, const LiveBoardContext& context) {
  const fs::path path = platform::utf8_path(request.board);
  // Checked before KiCad is contacted, so a mistyped path is answered as a missing file and not as
  // a board KiCad does not have open.
  if (!platform::file_system().path_info(path))
    return tool_error_result(ToolError::file_not_found(request.board), request.board + " does not exist");

  const std::string label = request.dry_run ? "footprint refresh dry run" : "footprint refresh";
  auto attempt = attempt_live_board_for<CallToolResult>(
      context, path, [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
        return plan_footprint_refresh(client, document, request);
      });
  // Turns the outcome of the live attempt into one of four cases. Live, Failed and ClosedBoard
  // answer inside the switch; Refused alone goes on to the code below it.
  BoardWriteDecision decision = admit_closed_board_edit(context, path, label, attempt.outcome);
  switch (decision.kind) {
    case BoardWriteDecision::Kind::Live: return std::move(*attempt.data);
    case BoardWriteDecision::Kind::Failed: return std::unexpected(std::move(*decision.error));
    case BoardWriteDecision::Kind::ClosedBoard:
      return preflight_conflict_result(ipc_reachability_phrase(*decision.authority) + " " + kToolName +
                                       " is live-IPC-only and never edits the board file directly. Open the "
                                       "requested board in KiCad and retry.");
    case BoardWriteDecision::Kind::Refused: break;
  }
  CallToolResult refusal = refusal_answer(*refusal_of(*decision.refusal));
  const auto kind = error_kind_of_result(refusal);
  // These two kinds keep their own answer. Wrapped as a preflight conflict they would come with
  // zero counts and the claim that no plan existed, and the caller would lose the kind that tells
  // them apart.
  if (kind && (*kind == "ipc_outcome_unknown" || *kind == "ipc_batch_recovered")) return refusal;
  const std::string* text = refusal.first_text();
  return preflight_conflict_result(text != nullptr ? *text : std::string("KiCad refused the footprint refresh"));
}

ToolDefinition footprint_refresh_tool_definition() {
  using schema::object;
  json references = schema::array_of(schema::string(), "Only these footprints");
  json library_ids = schema::array_of(schema::string(), "Only these exact Library:Footprint ids");
  // The schema marks just the board as required; that an apply needs a revision is enforced by
  // read_refresh_request. The default given here for dry_run has to match the one that function
  // uses, or the tool would act differently from what it advertises.
  return make_tool(
      kToolName,
      "Refresh placed footprints from their libraries on the board open in KiCad, like KiCad's Update Footprints "
      "from Library, as one undoable commit. Kept: placement, lock, ids, group, reference text, the value text "
      "unless it was just the footprint's name, text and field content and style, texts and fields the library "
      "lacks, matched pads' nets and pin data, attribute flags, and the schematic link. From the library: pads, "
      "drawings, description, keywords, fields the instance lacks, mounting style, allow-solder-mask-bridges, "
      "clearance and mask/paste overrides, and 3D models. The default `dry_run` returns `plan_revision`; apply with "
      "`dry_run: false` and that `expected_plan_revision`.",
      object({{"board", schema::string()},
              {"dry_run", schema::with_default(schema::boolean(), true)},
              {"expected_plan_revision", schema::string("Required to apply: plan_revision from the dry run")},
              {"references", std::move(references)},
              {"library_ids", std::move(library_ids)}},
             {"board"}),
      bind_request(read_refresh_request, update_footprints_from_library, &live_board_context), BoardStateClass::LiveOnly);
}

}  // namespace tolvane::core::pcb_components
