// The saved board's own stackup, standing in for the values a KiCad that
// sends its stackup sparsely (KiCad 9) leaves out: only when the saved file's
// copper layers, by name and number, are the ones KiCad sent; else those
// values stay not supplied, and the answer says so.
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "tolvane_core/board/stackup.hpp"
#include "tolvane_platform/file_stamp.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core::board {
namespace {

std::optional<std::string> child_text(sexp::SexpNode node, std::string_view name) {
  auto v = sexp::sexp_child_value(node, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::int64_t nm_of_mm(double mm) { return static_cast<std::int64_t>(std::llround(mm * 1'000'000.0)); }

// One (layer "name" (type ...) ...) of the board's (setup (stackup ...)). A
// dielectric holds its first sub-layer's values, then one group after each
// `addsublayer` atom.
SavedStackupLayer saved_layer_of(sexp::SexpNode node) {
  SavedStackupLayer out;
  if (auto name = node.element(1); name && !name->is_list()) out.name = std::string(name->text());
  out.type = child_text(node, "type").value_or("");
  SavedStackupLayer::Sub* sub = &out.subs.emplace_back();
  bool head = true;
  for (sexp::SexpNode e : node) {
    if (std::exchange(head, false)) continue;
    if (!e.is_list()) {
      if (e.text() == "addsublayer") sub = &out.subs.emplace_back();
      continue;
    }
    const auto key = e.head();
    if (!key) continue;
    if (*key == "thickness") sub->thickness_mm = sexp::sexp_item_f64(e, 1);
    else if (*key == "material") {
      if (auto m = e.element(1); m && !m->is_list()) sub->material = std::string(m->text());
    } else if (*key == "epsilon_r") sub->epsilon_r = sexp::sexp_item_f64(e, 1);
    else if (*key == "loss_tangent") sub->loss_tangent = sexp::sexp_item_f64(e, 1);
  }
  return out;
}

bool is_saved_dielectric(const SavedStackupLayer& l) { return l.type == "core" || l.type == "prepreg"; }

// The (setup (stackup ...)) of a board's text; none when the file has none
// or does not parse.
std::optional<SavedStackup> parse_saved_stackup(std::string_view board_text) {
  auto tree = sexp::parse_board_text_owned(std::string(board_text));
  if (!tree) return std::nullopt;
  auto setup = sexp::sexp_find_child(tree->root(), "setup");
  if (!setup) return std::nullopt;
  auto stackup = sexp::sexp_find_child(*setup, "stackup");
  if (!stackup) return std::nullopt;
  SavedStackup out;
  for (sexp::SexpNode l : sexp::sexp_children_named(*stackup, "layer")) out.layers.push_back(saved_layer_of(l));
  out.finish = child_text(*stackup, "copper_finish");
  if (auto c = child_text(*stackup, "dielectric_constraints")) out.impedance_controlled = *c == "yes";
  // KiCad writes the edge settings only when they are set.
  const auto edge = child_text(*stackup, "edge_connector");
  out.edge_connector = !edge ? "none" : *edge == "bevelled" ? "beveled" : "plain";
  out.has_edge_plating = child_text(*stackup, "edge_plating") == std::optional<std::string>("yes");
  return out;
}

// The saved board's stackup, parsed once per change of the file: a stackup
// asked for again and again (KiCad 9 sends it sparsely on every call) costs
// one look at the file's size and time, not a read of a board of megabytes.
struct SavedBoardStackup {
  bool readable = false;
  std::optional<SavedStackup> stackup;
};

SavedBoardStackup saved_board_stackup(const std::filesystem::path& board) {
  struct Last {
    std::mutex lock;
    std::filesystem::path path;
    platform::FileStamp stamp;
    SavedBoardStackup read;
    bool filled = false;
  };
  static Last last;
  // The stamp is taken before the text is read: a file replaced in between
  // shows another stamp next time and is read again.
  auto stamp = platform::file_stamp(board);
  if (!stamp) return {};
  {
    std::lock_guard held(last.lock);
    if (last.filled && last.path == board && last.stamp == *stamp) return last.read;
  }
  SavedBoardStackup read;
  if (auto text = sexp::read_file_string(board)) {
    read.readable = true;
    read.stackup = parse_saved_stackup(*text);
  }
  std::lock_guard held(last.lock);
  last.path = board;
  last.stamp = *stamp;
  last.read = read;
  last.filled = true;
  return read;
}

}  // namespace

std::vector<std::string> saved_copper_names(const SavedStackup& saved) {
  std::vector<std::string> out;
  for (const auto& l : saved.layers)
    if (l.type == "copper") out.push_back(l.name);
  return out;
}

std::vector<std::string> sent_copper_names(const ipc::IpcBoardStackup& stackup) {
  std::vector<std::string> out;
  for (const auto& l : stackup.layers)
    if (l.layer_type == "copper") out.push_back(l.layer_name.value_or(""));
  return out;
}

std::vector<std::string> not_sent_fields(const ipc::IpcBoardStackup& stackup) {
  std::vector<std::string> out;
  if (!stackup.finish_sent) out.push_back("finish");
  if (!stackup.impedance_sent) out.push_back("impedance_controlled");
  if (!stackup.edge_sent) out.push_back("edge settings");
  bool enabled = false, dielectric = false, mask = false, silk = false;
  for (const auto& l : stackup.layers) {
    enabled |= !l.enabled_sent;
    if (l.properties_sent) continue;
    dielectric |= l.layer_type == "dielectric";
    mask |= l.layer_type == "soldermask";
    silk |= l.layer_type == "silkscreen";
  }
  if (enabled) out.push_back("each layer's enabled");
  if (dielectric) out.push_back("the dielectrics' material, \u03b5r and loss tangent");
  if (mask) out.push_back("the masks' material, \u03b5r and loss tangent");
  if (silk) out.push_back("the silkscreens' material");
  return out;
}

StackupCompletion complete_from_saved_board(ipc::IpcBoardStackup& stackup, const std::filesystem::path& board) {
  StackupCompletion out;
  out.not_sent = not_sent_fields(stackup);
  if (out.not_sent.empty()) return out;
  const SavedBoardStackup read = saved_board_stackup(board);
  const std::optional<SavedStackup>& saved = read.stackup;
  const std::vector<std::string> sent = sent_copper_names(stackup);
  if (!saved) {
    out.why_not = read.readable ? "the saved board has no stackup of its own" : "the saved board could not be read";
    return out;
  }
  const std::vector<std::string> filed = saved_copper_names(*saved);
  if (filed != sent) {
    auto list = [](const std::vector<std::string>& names) {
      const std::string s = text::joined(names, ", ");
      return std::to_string(names.size()) + " (" + s + ")";
    };
    out.why_not = "the saved board's copper layers, " + list(filed) + ", are not the ones KiCad sent, " + list(sent);
    return out;
  }
  out.from_saved_board = true;
  if (!stackup.finish_sent && saved->finish) {
    stackup.finish = *saved->finish;
    stackup.finish_sent = true;
  }
  if (!stackup.impedance_sent && saved->impedance_controlled) {
    stackup.impedance_controlled = *saved->impedance_controlled;
    stackup.impedance_sent = true;
  }
  if (!stackup.edge_sent) {
    stackup.edge_connector = saved->edge_connector;
    stackup.has_edge_plating = saved->has_edge_plating;
    stackup.edge_sent = true;
  }
  // KiCad's names for the layers, dielectrics by their rank, as the file names them.
  const std::vector<std::string> names = stackup_layer_names(stackup.layers);
  for (std::size_t i = 0; i < stackup.layers.size(); ++i) {
    ipc::IpcStackupLayer& layer = stackup.layers[i];
    const SavedStackupLayer* match = nullptr;
    for (const auto& l : saved->layers)
      if (l.name == names[i]) match = &l;
    if (match == nullptr) continue;
    // The file lists the layers of the board's stackup, every one in use.
    if (!layer.enabled_sent) {
      layer.enabled = true;
      layer.enabled_sent = true;
    }
    if (layer.properties_sent) continue;
    layer.properties_sent = true;
    const SavedStackupLayer::Sub& first = match->subs.front();
    if (layer.layer_type == "dielectric" && is_saved_dielectric(*match)) {
      layer.dielectric_type = match->type;
      layer.sublayers.clear();
      for (const auto& s : match->subs)
        layer.sublayers.push_back({s.material.value_or(""), s.thickness_mm ? nm_of_mm(*s.thickness_mm) : 0,
                                   s.epsilon_r.value_or(std::numeric_limits<double>::quiet_NaN()),
                                   s.loss_tangent.value_or(std::numeric_limits<double>::quiet_NaN()), false});
    } else if (layer.layer_type == "soldermask") {
      layer.material = first.material.value_or("");
      layer.epsilon_r = first.epsilon_r;
      layer.loss_tangent = first.loss_tangent;
    } else if (layer.layer_type == "silkscreen") {
      layer.material = first.material.value_or("");
    } else {
      layer.properties_sent = false;
    }
  }
  return out;
}

}  // namespace tolvane::core::board
