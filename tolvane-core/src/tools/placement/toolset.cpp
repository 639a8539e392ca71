// The placement toolset: a placement score with named deductions, decoupling
// capacitor rows, BGA fan-out plans, a first placement and a force-directed
// refinement. Every planner judges its plan with the scorer on a private copy
// of the board and applies only a plan that nothing blocks.
#include "bga_fanout.hpp"
#include "decoupling_rows.hpp"
#include "first_placement.hpp"
#include "force_directed.hpp"
#include "scoring.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tools/toolsets.hpp"

namespace tolvane::core {

// Each entry gives, in order, the tool's name, the description a client reads, the argument schema
// (properties, then the required names), the bound handler and its board-state class. bind_request
// pairs a reader, which turns the JSON arguments into a request struct, with the function that
// answers that request. The schema only declares names and defaults, so a property renamed or a
// default changed here has to be matched in the reader.
std::vector<ToolDefinition> placement_tools() {
  using namespace schema;
  std::vector<ToolDefinition> tools;
  // Scoring reads whatever holds the board; every planner plans from the
  // saved file and applies under its own board-state rule.
  constexpr auto Scorer = BoardStateClass::Independent;
  // All four planners share this class, auto_place_from_schematic included, although its
  // description says it never writes.
  constexpr auto Planner = BoardStateClass::Conditional;
  // Built as a local so that minItems can be set on the finished schema: [] does not satisfy it,
  // ["C201"] does. The other reference lists below, 'references' and 'locked', have no such
  // minimum, so an empty list fits their schema.
  json references = array_of(string(), "e.g. [\"C201\", \"C202\"]");
  references["minItems"] = 1;
  // The bound is exclusive: 0 does not satisfy the schema, 0.1 does. The property stays out of the
  // required list of refine_placement_force_directed, so a dry run can leave it out, and the
  // missing limit is then itself a reason the plan is blocked.
  json max_displacement = number("Required before apply; plans moving any footprint farther are blocked");
  max_displacement["exclusiveMinimum"] = 0;

  // The one entry with the Scorer class, and the one with no optional arguments. The verdict names
  // quoted in the description are what callers match on, so they must stay equal to the strings
  // the scorer answers with. The verdict has to be read beside the number, since a hard failure
  // decides it whatever the score.
  tools.push_back(make_tool(
      "score_placement",
      "Score a board's footprint placement 0-100 and explain every deduction, naming the components. Hard failures "
      "(courtyard overlaps, parts outside the outline) decide the verdict regardless of score. With no Edge.Cuts "
      "outline the verdict is 'outline_missing'. Outside-outline and connector-edge checks need an axis-aligned "
      "rectangular outline; otherwise they are skipped and the verdict is 'outline_unproven'. A footprint the file "
      "does not place readably (no position, or a side its layer table does not settle) is counted in "
      "'footprints_skipped' and makes the verdict 'footprints_unread' rather than 'pass'.",
      object({{"board", string()}}, {"board"}),
      bind_request(placement::read_score_placement, placement::score_placement, &live_board_context), Scorer));
  // The board, the IC and the capacitors are required because the tool does not guess pairings. A
  // call with just those three declares side "auto", a 0.5 mm gap and a dry run, so writing takes
  // an explicit dry_run of false. The single spacing value serves both as the gap from the IC
  // courtyard to the row and as the gap between neighbouring capacitors.
  tools.push_back(make_tool(
      "place_decoupling_caps",
      "Plan, and optionally apply, a row of decoupling capacitors beside an IC, from references you supply; it never "
      "infers which caps decouple which IC. Each must be a footprint on the board with usable courtyard geometry, or "
      "the call is refused. plan_status is 'applicable' only when every target lands inside the outline and "
      "score_placement's score improves; otherwise blocking_reasons say why and apply refuses. Dry run by default. "
      "Apply refuses while KiCad holds the board open.",
      object({{"board", string()},
              {"ic_reference", string("The IC the caps decouple")},
              {"capacitor_references", references},
              {"side", with_default(enumeration({"auto", "left", "right", "top", "bottom"}, "Side of the IC"), "auto")},
              {"spacing_mm", with_default(number("Gap between the IC courtyard and the row, and between caps"), 0.5)},
              {"dry_run", with_default(boolean(), true)}},
             {"board", "ic_reference", "capacitor_references"}),

      bind_request(placement::read_place_decoupling_caps, placement::place_decoupling_caps, &live_board_context),
      Planner));
  // The write switch here is 'apply' with default false, the reverse of the 'dry_run' with default
  // true on the other planners; both leave the board alone when omitted. Under 'inline' a pad grid
  // of 0.8 mm pitch puts an inner pad's via 0.8 mm outward, while 'dogbone' puts it diagonally
  // between pads.
  tools.push_back(make_tool(
      "plan_bga_fanout",
      "Plan a BGA fanout: outer-ring pads escape directly; each inner pad gets a via (dogbone: diagonal offset by "
      "quadrant; inline: a full pitch outward) and a stub trace. Pitch is detected from the pad grid. 'apply' runs "
      "the whole plan as one undo step and needs the board open in KiCad; the default returns the plan.",
      object({{"board", string()},
              {"reference", string()},
              {"strategy", with_default(enumeration({"dogbone", "inline"},
                                                    "Where an inner pad's via goes: 'dogbone' diagonally between "
                                                    "pads, away from the centre by quadrant; 'inline' a full pitch "
                                                    "outward, in line with the pad row"),
                                        "dogbone")},
              {"apply", with_default(boolean("When true, lay the planned vias and stubs on the board open in KiCad "
                                             "as one undo step; when false, only return the plan"),
                                     false)}},
             {"board", "reference"}),

      bind_request(placement::read_plan_bga_fanout, placement::plan_bga_fanout, &live_board_context), Planner));
  // dry_run stays in the schema although only true is supported, so that a caller who sends false
  // gets the plan_blocked answer. The margin applies on every side of the outline: with the
  // default of 2.0, a 100 by 80 mm board leaves 96 by 76 mm for the grids.
  tools.push_back(make_tool(
      "auto_place_from_schematic",
      "DEPRECATED diagnostic first-placement plan: clusters footprints by shared nets into grids inside the board "
      "outline. Never writes: plan_status is 'blocked' and dry_run false returns plan_blocked. Use explicit "
      "move_component calls instead. Footprints locked in KiCad or named in 'locked' stay as obstacles. Refuses, even "
      "in dry run, unless the outline is provably an axis-aligned rectangle.",
      object({{"board", string()},
              {"margin_mm", with_default(number("Clearance from the board outline"), 2.0)},
              {"locked", array_of(string(), "More references that must not move")},
              {"dry_run", with_default(boolean("Only true is supported"), true)}},
             {"board"}),

      bind_request(placement::read_auto_place_from_schematic, placement::auto_place_from_schematic,
                   &live_board_context),
      Planner));
  // The board alone is required: without 'references' all footprints are candidates, and 'locked'
  // ones hold still yet keep pushing the others. 300 is an upper limit on iterations, and a run
  // that ends without converging yields a blocked plan.
  tools.push_back(make_tool(
      "refine_placement_force_directed",
      "DEPRECATED: diagnose a deterministic spring-embedder plan; not a bulk-placement workflow. A plan is blocked, so "
      "it can be inspected in dry run but not applied, when it doesn't converge or improve, has a hard failure or "
      "off-board target, exceeds max_displacement_mm, or has no displacement limit. Refuses, even in dry run, unless "
      "the outline is provably an axis-aligned rectangle. Locked references never move. Dry run by default.",
      object({{"board", string()},
              {"references", array_of(string(), "Default: all")},
              {"locked", array_of(string(), "References that must not move; they still push the others")},
              {"iterations", with_default(integer("Most iterations of the spring embedder to run"), 300)},
              {"max_displacement_mm", max_displacement},
              {"dry_run", with_default(boolean(), true)}},
             {"board"}),

      bind_request(placement::read_refine_placement_force_directed, placement::refine_placement_force_directed,
                   &live_board_context),
      Planner));
  return tools;
}

}  // namespace tolvane::core
