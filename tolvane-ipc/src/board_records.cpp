/*
 * Turns KiCad's protobuf board replies into plain records and runs the requests that need several
 * steps. The read functions and get_net_class_for_nets go through an IpcClient and pass failures
 * up as a Result, while the record builders only convert and have no error path. Layer thicknesses
 * stay in integer nanometres, but net-class sizes come out in millimetres. A field KiCad did not
 * send becomes an empty optional, a zero or an empty string depending on the record, so a zero
 * thickness may simply mean that none was sent.
 */
#include "tolvane_ipc/board_records.hpp"

#include <cmath>
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "kiapi/board/commands.pb.h"
#include "kiapi/common/project.pb.h"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::ipc {
namespace {

namespace bt = kiapi::board::types;
namespace bcmd = kiapi::board::commands;

constexpr std::string_view kLogTarget = "tolvane_ipc::client";
// Receive limit for the net-class request, which carries all of the board's nets in one message.
constexpr auto kNetClassReceive = std::chrono::seconds(30);

std::optional<std::string> named_layer(std::int32_t layer) {
  if (auto name = canonical_board_layer_name(layer)) return std::string(*name);
  return std::nullopt;
}

// Maps a 0 to 1 channel onto 0 to 255 with rounding, so 0.5 gives round(127.5) = 128. NaN needs
// its own test: it fails both range comparisons and would otherwise reach the integer cast, where
// the result is undefined.
std::uint8_t color_byte(double v) {
  if (std::isnan(v) || v < 0) return 0;
  if (v > 1) return 255;
  const double scaled = std::round(v * 255.0);
  return static_cast<std::uint8_t>(std::clamp(scaled, 0.0, 255.0));
}

// A KiCad nanometre size in mm when it is positive and finite.
std::optional<double> positive_mm(std::int64_t nm) {
  const double mm = nm_to_mm(nm);
  if (!std::isfinite(mm) || mm <= 0) return std::nullopt;
  return mm;
}

// Takes the larger of width and height, so a 0.6 by 0.8 mm pad counts as 0.8 mm. No size, or a
// larger side that is not positive, gives nullopt.
std::optional<double> pad_layer_extent(const bt::PadStackLayer& layer) {
  if (!layer.has_size()) return std::nullopt;
  return positive_mm(std::max(layer.size().x_nm(), layer.size().y_nm()));
}

// The shortest text that reads back as the same double ("10", "0.25").
std::string decimal_text(double v) {
  // The shortest form of a double needs at most 24 characters. to_chars writes no terminating
  // zero, so the string is built from the range it filled.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

}  // namespace

// ---- layers and nets ----

std::vector<IpcEnabledLayer> enabled_layer_records(const std::vector<std::int32_t>& numbers) {
  // Works from the numbers alone, without asking KiCad. Record i belongs to numbers[i], which lets
  // the caller fill in names by index.
  std::vector<IpcEnabledLayer> out;
  out.reserve(numbers.size());
  for (std::int32_t n : numbers) {
    out.push_back({board_layer_enum_name(n), "", std::nullopt, n});
  }
  return out;
}

std::vector<bt::Net> net_messages(const std::vector<IpcNet>& nets) {
  std::vector<bt::Net> out;
  out.reserve(nets.size());
  for (const auto& n : nets) {
    bt::Net m;
    m.set_name(n.name);
    m.mutable_code()->set_value(n.code);
    out.push_back(std::move(m));
  }
  return out;
}

// A net sent without a code is recorded as 0, so afterwards it cannot be told from one whose code
// really is 0.
std::vector<IpcNet> net_records(const google::protobuf::RepeatedPtrField<bt::Net>& nets) {
  std::vector<IpcNet> out;
  out.reserve(static_cast<std::size_t>(nets.size()));
  for (const auto& n : nets) out.push_back({n.name(), n.has_code() ? n.code().value() : 0});
  return out;
}

// Lists the enabled layers, then asks for each one's board name in turn. A slow or refused lookup
// still yields a full list with some names missing; a failed layer request or an unreachable
// transport fails the whole call.
Result<LiveBoardLayers> read_live_board_layers(const IpcClient& client, const DocumentSpecifier& board,
                                               std::chrono::nanoseconds budget) {
  TOLVANE_ASSIGN_OR_RETURN(auto enabled, get_board_enabled_layers(client, board));
  std::vector<std::int32_t> numbers;
  for (const auto& l : enabled.layers) numbers.push_back(l.number);
  auto layers = enabled_layer_records(numbers);
  // One budget for the whole loop: a KiCad that answers slowly must not hold
  // a layer listing for ten seconds per layer.
  const auto deadline = Clock::now() + budget;
  // The budget starts counting after the enabled-layer request. Each lookup is given what is left:
  // with 10 s and lookups taking 3 s, the fourth gets 1 s. A zero budget makes no lookup at all.
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto now = Clock::now();
    const auto remaining = now < deadline ? deadline - now : Clock::duration::zero();
    if (remaining <= Clock::duration::zero()) {
      const double secs = std::chrono::duration<double>(budget).count();
      log::warn(kLogTarget,
                "KiCad is answering layer-name lookups too slowly; reporting the canonical name for the rest",
                {log::field("named", static_cast<std::uint64_t>(i)),
                 log::field("unnamed", static_cast<std::uint64_t>(layers.size() - i)),
                 log::field("budget_secs", decimal_text(secs))});
      break;
    }
    auto name = get_board_layer_name(client, board, layers[i].number,
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(remaining));
    if (name) {
      layers[i].board_name = std::move(*name);
      continue;
    }
    // A lost connection ends the listing with an error, while any other failure costs just this
    // layer its board name.
    if (name.error().find<TransportUnreachable>() != nullptr) return fail(std::move(name).error());
    log::warn(kLogTarget, "KiCad did not name this board layer; reporting its canonical name",
              {log::field("layer", layers[i].number), log::field("error", name.error().describe())});
  }
  return LiveBoardLayers{std::move(layers), enabled.copper_layer_count};
}

// ---- stackup ----

std::string stackup_layer_type_name(int type) {
  switch (type) {
    case kiapi::board::BSLT_COPPER: return "copper";
    case kiapi::board::BSLT_DIELECTRIC: return "dielectric";
    case kiapi::board::BSLT_SILKSCREEN: return "silkscreen";
    case kiapi::board::BSLT_SOLDERMASK: return "soldermask";
    case kiapi::board::BSLT_SOLDERPASTE: return "solderpaste";
    // The type arrives as a plain integer, so a number outside this list can turn up; it is
    // reported like an explicit undefined.
    default: return "undefined";
  }
}

std::string dielectric_type_name(int type) {
  switch (type) {
    case kiapi::board::BSDT_NONE: return "none";
    case kiapi::board::BSDT_CORE: return "core";
    case kiapi::board::BSDT_PREPREG: return "prepreg";
    default: return "unknown";
  }
}

std::string stackup_color_text(const kiapi::common::types::Color& color) {
  // Room for '#', eight hex digits and the terminating zero. Opaque red (r = 1, a = 1) prints as
  // #FF0000FF.
  char buf[10];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X%02X", color_byte(color.r()), color_byte(color.g()),
                color_byte(color.b()), color_byte(color.a()));
  return buf;
}

std::vector<IpcDielectricSublayer> dielectric_sublayer_records(
    const google::protobuf::RepeatedPtrField<kiapi::board::BoardStackupDielectricProperties>& sublayers) {
  std::vector<IpcDielectricSublayer> out;
  out.reserve(static_cast<std::size_t>(sublayers.size()));
  for (const auto& p : sublayers)
    out.push_back({p.material_name(), p.has_thickness() ? p.thickness().value_nm() : 0, p.epsilon_r(),
                   p.loss_tangent(), p.thickness_locked()});
  return out;
}

std::vector<IpcStackupLayer> stackup_layer_records(
    const google::protobuf::RepeatedPtrField<kiapi::board::BoardStackupLayer>& layers) {
  std::vector<IpcStackupLayer> out;
  out.reserve(static_cast<std::size_t>(layers.size()));
  for (const auto& l : layers) {
    IpcStackupLayer r;
    r.layer_type = stackup_layer_type_name(l.type());
    r.layer_name = named_layer(l.layer());
    if (!l.user_name().empty()) r.user_name = l.user_name();
    r.thickness_nm = l.has_thickness() ? l.thickness().value_nm() : 0;
    r.material = l.material_name();
    r.enabled = l.enabled();
    if (l.has_color()) r.color = stackup_color_text(l.color());
    switch (l.details_case()) {
      // The sublayers are kept beside the layer's own thickness; they are not summed into it.
      case kiapi::board::BoardStackupLayer::kDielectric:
        r.dielectric_type = dielectric_type_name(l.dielectric().type());
        r.sublayers = dielectric_sublayer_records(l.dielectric().layer());
        break;
      // The mask's own material and thickness replace the ones copied from the layer above, so
      // this switch has to run after those assignments.
      case kiapi::board::BoardStackupLayer::kSoldermask: {
        const auto& m = l.soldermask();
        r.material = m.material_name();
        r.epsilon_r = m.epsilon_r();
        r.loss_tangent = m.loss_tangent();
        r.thickness_nm = m.has_thickness() ? m.thickness().value_nm() : 0;
        break;
      }
      case kiapi::board::BoardStackupLayer::kSilkscreen:
        r.material = l.silkscreen().material_name();
        break;
      default: break;
    }
    out.push_back(std::move(r));
  }
  return out;
}

IpcBoardStackup board_stackup_record(const kiapi::board::BoardStackup& s) {
  IpcBoardStackup out;
  out.finish = s.has_finish() ? s.finish().type_name() : "";
  out.edge_connector = stackup_edge_connector_name(s);
  out.impedance_controlled = s.has_impedance() && s.impedance().is_controlled();
  out.has_edge_plating = s.has_edge() && s.edge().has_plating() && s.edge().plating().has_edge_plating();
  out.layers = stackup_layer_records(s.layers());
  // Sparse means that layers came but none is marked enabled. The empty check is needed because
  // none_of is true for an empty range.
  out.sparse = !out.layers.empty() &&
               std::none_of(out.layers.begin(), out.layers.end(), [](const IpcStackupLayer& l) { return l.enabled; });
  if (out.sparse) {
    // The sent flags let a reader tell a default from a value KiCad really gave.
    out.finish_sent = s.has_finish();
    out.impedance_sent = s.has_impedance();
    out.edge_sent = s.has_edge();
    for (std::size_t i = 0; i < out.layers.size(); ++i) {
      IpcStackupLayer& r = out.layers[i];
      // Indexing both lists together is valid because stackup_layer_records emits one record per
      // message, in order.
      const auto& l = s.layers(static_cast<int>(i));
      r.enabled_sent = false;
      // A dielectric counts as sent only with at least one sublayer; mask and silkscreen count as
      // soon as their message is present, even if it is blank.
      if (r.layer_type == "dielectric") r.properties_sent = !r.sublayers.empty();
      else if (r.layer_type == "soldermask") r.properties_sent = l.has_soldermask();
      else if (r.layer_type == "silkscreen") r.properties_sent = l.has_silkscreen();
    }
  }
  return out;
}

Result<IpcBoardStackup> read_board_stackup_record(const IpcClient& client, const DocumentSpecifier& board) {
  TOLVANE_ASSIGN_OR_RETURN(auto stackup, fetch_board_stackup(client, board));
  return board_stackup_record(stackup);
}

// ---- net classes ----

double largest_pad_extent_mm(const google::protobuf::RepeatedPtrField<bt::PadStackLayer>& layers,
                             double start) {
  // Layers without a usable size are skipped and start is the floor: 0.6 and 0.8 with a start of
  // 0.6 give 0.8.
  double best = start;
  for (const auto& l : layers)
    if (auto extent = pad_layer_extent(l); extent && *extent > best) best = *extent;
  return best;
}

// Asks about every net in one request and keys the answers by net name. One net missing from the
// reply fails the whole call, so a returned map covers all nets.
Result<std::map<std::string, EffectiveNetClass>> get_net_class_for_nets(const IpcClient& client,
                                                                        const DocumentSpecifier& board) {
  TOLVANE_ASSIGN_OR_RETURN(auto nets, get_nets(client, board));
  std::map<std::string, EffectiveNetClass> out;
  // A board without nets returns an empty map and no class request is sent.
  if (nets.empty()) return out;
  bcmd::GetNetClassForNets request;
  for (auto& m : net_messages(nets)) *request.add_net() = std::move(m);
  TOLVANE_ASSIGN_OR_RETURN(auto response, request_reply<bcmd::NetClassForNetsResponse>(client, request, kNetClassReceive));
  for (const auto& net : nets) {
    auto it = response.classes().find(net.name);
    if (it == response.classes().end())
      return fail("KiCad returned no effective netclass for net '" + net.name + "'");
    const auto& cls = it->second;
    EffectiveNetClass r;
    r.constituents.assign(cls.constituents().begin(), cls.constituents().end());
    r.class_name = cls.name();
    // A class without a name is labelled by its parts, so HV and Wide become HV+Wide.
    if (r.class_name.empty()) r.class_name = text::joined(r.constituents, "+");
    if (cls.has_board()) {
      const auto& b = cls.board();
      if (b.has_track_width()) r.track_width_mm = positive_mm(b.track_width().value_nm());
      if (b.has_clearance()) {
        // Zero is a valid clearance, so this does not go through positive_mm, which would discard
        // it.
        const double mm = nm_to_mm(b.clearance().value_nm());
        if (std::isfinite(mm) && mm >= 0) r.clearance_mm = mm;
      }
      if (b.has_via_stack()) {
        const auto& stack = b.via_stack();
        if (stack.has_drill() && stack.drill().has_diameter())
          r.via_drill_mm =
              positive_mm(std::max(stack.drill().diameter().x_nm(), stack.drill().diameter().y_nm()));
        // The first layer with a usable size seeds the search, which then scans all layers. If
        // none has one, the diameter is left unset.
        for (const auto& layer : stack.copper_layers()) {
          if (auto first = pad_layer_extent(layer)) {
            r.via_diameter_mm = largest_pad_extent_mm(stack.copper_layers(), *first);
            break;
          }
        }
      }
    }
    out.insert_or_assign(net.name, std::move(r));
  }
  return out;
}

}  // namespace tolvane::ipc
