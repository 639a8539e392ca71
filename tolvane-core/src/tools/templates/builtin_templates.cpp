// The six reference circuits that ship with the program. Each call builds new
// objects, so a caller may change what it gets without touching later calls.
// Quantities are JSON integers: a reader takes 2.0 for one part.
#include <optional>

#include "tools/templates/templates.hpp"

namespace tolvane::core::templates {
namespace {

using Text = std::optional<std::string>;

// Builds one entry of a template's components list. Placement reads ref_prefix, lib_id, value,
// notes and quantity back by these exact key strings, and text_or puts a default in place of a
// missing one: a misspelled lib_id key would place Device:R without an error. The package is not
// among the keys placement reads, so it does not reach the placed symbol or its row in the answer.
json component(std::string ref_prefix, std::string lib_id, std::string value, std::optional<std::uint64_t> quantity,
               Text package, std::string notes) {
  json c = json::object();
  c["ref_prefix"] = std::move(ref_prefix);
  c["lib_id"] = std::move(lib_id);
  c["value"] = std::move(value);
  // Without a count the key is left out, and place_template_components then takes one part. The
  // unsigned type makes the number pass non_negative_integer; a count of 0 would be written and
  // would place nothing.
  if (quantity) c["quantity"] = *quantity;
  if (package) c["package"] = std::move(*package);
  c["notes"] = std::move(notes);
  return c;
}

// Parts without a quantity (integrated circuits and connectors) are one each.
json single(std::string ref_prefix, std::string lib_id, std::string value, std::string notes) {
  // The two nullopt arguments are quantity and package, in that order, so the entry carries
  // neither key.
  return component(std::move(ref_prefix), std::move(lib_id), std::move(value), std::nullopt, std::nullopt,
                   std::move(notes));
}

// The names other KiCad releases give the part (KiCad 7 named the 16-pin
// USB-C receptacle without its pin count); apply_template places the first
// one the installed libraries hold when the main name is missing.
json with_alternatives(json component, std::vector<std::string> lib_ids) {
  // Becomes a JSON array of strings, tried in the order given and only after lib_id itself fails
  // to load. If none of them loads either, placement goes on with the main name, so that is the
  // name a failure is about.
  component["lib_id_alternatives"] = std::move(lib_ids);
  return component;
}

// Builds one row of the wiring list, which apply_template returns as advice and does not draw. The
// three optional parts say how the row ends: to_net for a named net, to for another pin, via for
// what lies in between. A row may have none of them and rest on its notes, as U.BOOT does in
// buck_converter.
json connection(std::string from, Text via, Text to_net, Text to, std::string notes) {
  json c = json::object();
  c["from"] = std::move(from);
  if (via) c["via"] = std::move(*via);
  // This is the one field remap_connection_net rewrites, by exact match of the whole name. With a
  // mapping of VCC_3V3 to +3V3 the row leaves with to_net +3V3 and mapped_from VCC_3V3; from, via,
  // to and notes stay as written here.
  if (to_net) c["to_net"] = std::move(*to_net);
  if (to) c["to"] = std::move(*to);
  c["notes"] = std::move(notes);
  return c;
}

// A row that ends on a net, so the caller's net_mappings can rename its target.
json to_net(std::string from, std::string net, std::string notes) {
  return connection(std::move(from), std::nullopt, std::move(net), std::nullopt, std::move(notes));
}

// A row that ends on a pin. It has no to_net, so remap_connection_net returns it unchanged
// whatever mappings the caller gives.
json to_pin(std::string from, std::string pin, std::string notes) {
  return connection(std::move(from), std::nullopt, std::nullopt, std::move(pin), std::move(notes));
}

// Assembles a whole template. Applying one reads components, connections and design_notes from it;
// the other keys only describe it. Both lists must be JSON arrays, because apply_template treats
// anything else as an empty list and would report success with nothing placed or nothing to wire.
// Five of the parameters are plain strings, so the compiler does not notice two of them swapped.
json circuit(std::string id, std::string name, std::string description, std::string category,
             std::vector<std::string> tags, json components, json connections, std::string design_notes,
             std::vector<std::string> references) {
  json t = json::object();
  t["id"] = std::move(id);
  t["name"] = std::move(name);
  t["description"] = std::move(description);
  t["category"] = std::move(category);
  t["tags"] = std::move(tags);
  t["components"] = std::move(components);
  t["connections"] = std::move(connections);
  t["design_notes"] = std::move(design_notes);
  // Set before the loop so that a template without references, such as led_indicator, still has an
  // empty array here and not a missing key.
  t["references"] = json::array();
  for (auto& r : references) t["references"].push_back(std::move(r));
  return t;
}

// Places five symbols, as the resistor entry counts twice. With the default position they are
// asked for at y 100 (J), 115 and 130 (R), 145 (D) and 160 (C). R1 and R2 in the connections are
// the two copies of that entry, one for each CC pin. Three rows end on GND, so one mapping of GND
// renames them all, provided the name is spelled alike in each.
json usb_c_5v_sink() {
  return circuit(
      "usb_c_5v_sink", "USB-C Power Sink (5V default)",
      "USB Type-C receptacle with CC resistors for 5V default power and ESD protection on D+/D-.",
      "connectivity/usb", {"usb-c", "power", "5v", "sink"},
      json::array({with_alternatives(single("J", "Connector:USB_C_Receptacle_USB2.0_16P", "USB_C",
                                             "USB-C receptacle, 16-pin or 6-pin mid-mount"),
                                      {"Connector:USB_C_Receptacle_USB2.0"}),
                   component("R", "Device:R", "5.1k", 2, "0402",
                             "CC1 and CC2 pull-down — required for 5V default current"),
                   component("D", "Device:D_TVS", "PRTR5V0U2X", 1, std::nullopt, "ESD protection on D+/D-"),
                   component("C", "Device:C", "100nF", 1, "0402", "VBUS decoupling")}),
      json::array({to_net("J.VBUS", "VUSB", "5V power from USB host"),
                   connection("J.CC1", "R1", "GND", std::nullopt, "5.1k pull-down identifies as UFP sink"),
                   connection("J.CC2", "R2", "GND", std::nullopt, "5.1k pull-down"),
                   to_net("J.D+", "USB_DP", "USB data positive"), to_net("J.D-", "USB_DN", "USB data negative"),
                   to_net("J.GND", "GND", "Ground")}),
      "CC resistor value is critical: 5.1k ±1% for default 5V/900mA. For USB 2.0 only, connect D+/D- directly to "
      "MCU. For USB 3.x, route TX/RX as controlled impedance pairs.",
      {"USB Type-C Spec Rev 2.0, Table 4-25"});
}

// The input and output capacitors are separate entries, though their values are equal, so that
// each placed row carries its own note. Numbers run on across entries of one prefix: starting from
// 1, the 10uF parts are C1 and C2 and the 100nF pair C3 and C4.
json ldo_3v3() {
  return circuit(
      "ldo_3v3", "3.3V LDO Regulator",
      "Low-dropout 3.3V regulator with input/output capacitors. Generic topology, adapt MPN to your needs.",
      "power/regulator", {"ldo", "3v3", "regulator", "power"},
      json::array({single("U", "Regulator_Linear:AMS1117-3.3", "AMS1117-3.3",
                          "3.3V 1A LDO — substitute AP2112, MCP1700, etc."),
                   component("C", "Device:C", "10uF", 1, "0805", "Input capacitor — ceramic X5R or X7R"),
                   component("C", "Device:C", "10uF", 1, "0805",
                             "Output capacitor — ceramic, check ESR requirements in datasheet"),
                   component("C", "Device:C", "100nF", 2, "0402", "Bypass caps on input and output")}),
      json::array({to_net("U.VIN", "VIN", "Input voltage (check max Vin for chosen LDO)"),
                   to_net("U.VOUT", "VCC_3V3", "3.3V regulated output"),
                   to_net("U.GND", "GND", "Ground — ensure low-impedance path")}),
      "Place input and output caps within 5mm of regulator pins. AMS1117 needs >10uF output for stability. For "
      "low-noise applications, consider ADP151 or TPS7A20.",
      {"AMS1117 datasheet, Section 8.2"});
}

// The debug header is KiCad's stock 10-pin Cortex debug connector.
json stm32_minimal() {
  // The order of entries decides both designators and positions. Starting from 1, the load
  // capacitors are C1 and C2, the decoupling ones C3 to C7, the bulk one C8, VCAP C9 and the reset
  // filter C10; the resistor between them has its own counter and is R1. The 14 symbols span 13
  // steps of 15 mm, so from y 100 the last is asked for at 295.
  return circuit(
      "stm32_minimal", "STM32 Minimal System",
      "STM32 MCU with HSE crystal, decoupling caps, reset circuit, and SWD debug header.", "mcu/stm32",
      {"stm32", "mcu", "minimal", "crystal", "swd"},
      json::array({single("U", "MCU_ST_STM32F4:STM32F411CEUx", "STM32F411CEU6",
                          "48-pin UFQFPN — substitute any STM32 in same package"),
                   component("Y", "Device:Crystal", "8MHz", 1, std::nullopt,
                             "HSE crystal — check MCU datasheet for supported range"),
                   component("C", "Device:C", "20pF", 2, "0402", "Crystal load caps — calculate from datasheet CL spec"),
                   component("C", "Device:C", "100nF", 5, "0402", "Decoupling caps — one per VDD/VDDA pin"),
                   component("C", "Device:C", "4.7uF", 1, "0402", "Bulk decoupling on VDD"),
                   component("C", "Device:C", "1uF", 1, "0402", "VCAP pin — required for internal regulator"),
                   component("R", "Device:R", "10k", 1, "0402", "NRST pull-up"),
                   component("C", "Device:C", "100nF", 1, "0402", "NRST filter cap to GND"),
                   single("J", "Connector:Conn_ARM_JTAG_SWD_10", "SWD", "10-pin ARM SWD debug header")}),
      json::array({to_net("U.VDD", "VCC_3V3", "All VDD pins to 3.3V"),
                   to_net("U.VDDA", "VCC_3V3", "Analog supply — add ferrite bead for sensitive analog work"),
                   to_net("U.VSS", "GND", "All VSS pins to ground"),
                   to_net("U.NRST", "NRST", "Reset with 10k pull-up + 100nF cap"),
                   to_net("U.OSC_IN", "HSE_IN", "Crystal input"), to_net("U.OSC_OUT", "HSE_OUT", "Crystal output"),
                   to_net("U.SWDIO", "SWDIO", "SWD data to debug header"),
                   to_net("U.SWCLK", "SWCLK", "SWD clock to debug header")}),
      "Crystal load cap formula: CL = (C1*C2)/(C1+C2) + Cstray, where Cstray ≈ 3-5pF. Place all decoupling caps "
      "within 3mm of their VDD pin. VCAP capacitor value is critical — check your specific STM32 variant's "
      "datasheet.",
      {"AN4488: Getting started with STM32F4 MCU hardware development"});
}

// A single entry with quantity 2 gives R1 and R2, when numbering starts at 1, with the same value
// and note. The connections use these names, so the count and the rows must change together.
json i2c_pullups() {
  return circuit(
      "i2c_pullups", "I2C Bus Pull-ups", "Standard I2C pull-up resistors for SDA and SCL lines.", "connectivity/i2c",
      {"i2c", "pull-up", "bus"},
      json::array({component("R", "Device:R", "4.7k", 2, "0402",
                             "SDA and SCL pull-ups. Use 2.2k for fast-mode (400kHz), 1k for fast-mode plus (1MHz)")}),
      json::array({to_net("R1.1", "SDA", "I2C data line"), to_net("R1.2", "VCC_3V3", "Pull to I2C bus voltage"),
                   to_net("R2.1", "SCL", "I2C clock line"), to_net("R2.2", "VCC_3V3", "Pull to I2C bus voltage")}),
      "One set of pull-ups per I2C bus — do NOT add pull-ups on every device. Value depends on bus speed and "
      "capacitance. 4.7k is safe for standard mode (100kHz) with <400pF bus capacitance.",
      {"NXP UM10204: I2C-bus specification"});
}

// GPIO is not a part of this template but stands for the caller's driving pin. It is the from of a
// row, so an entry for GPIO in net_mappings has no effect; GND is the one name here that can be
// mapped.
json led_indicator() {
  return circuit(
      "led_indicator", "LED Indicator Circuit", "Simple LED with current-limiting resistor, driven by a GPIO pin.",
      "misc/led", {"led", "indicator", "gpio"},
      json::array({component("D", "Device:LED", "LED_Green", 1, "0603", "Standard indicator LED"),
                   component("R", "Device:R", "1k", 1, "0402",
                             "Current limiter: R = (Vcc - Vf) / If. For 3.3V, green Vf≈2.1V, If=1.2mA → 1k")}),
      json::array({to_pin("GPIO", "R1.1", "GPIO output drives LED through resistor"),
                   to_pin("R1.2", "D1.A", "Resistor to LED anode"), to_net("D1.K", "GND", "LED cathode to ground")}),
      "R = (VCC - Vf) / If. For 3.3V GPIO: green (Vf=2.1V) → 1k gives 1.2mA. Red (Vf=1.8V) → 680R gives 2.2mA. "
      "Bright LEDs may only need 0.5mA. Check your LED's datasheet for Vf and recommended If.",
      {});
}

// Starting from 1, C1 and C2 are the input capacitors, C3 and C4 the output ones and C5 the boot
// capacitor. The upper feedback resistor is listed first and becomes R1, the lower R2; swapping
// the entries would swap those numbers. By the formula in the note, 100k over 49.9k gives 1 +
// 100/49.9, so Vout is about 3.0 times Vref.
json buck_converter() {
  return circuit(
      "buck_converter", "Buck Converter (Step-Down)",
      "Synchronous buck converter with input/output caps, inductor, and feedback resistors. Generic topology — "
      "adapt MPN and passives to your voltage/current needs.",
      "power/switching", {"buck", "step-down", "switching", "regulator", "power"},
      json::array({single("U", "Regulator_Switching:TPS563200", "TPS563200DDCR",
                          "3A sync buck, 4.5-17V input. Substitute: AP63356, MP2315, SY8089"),
                   component("L", "Device:L", "4.7uH", 1, std::nullopt,
                             "Inductor — check datasheet for recommended value and saturation current > Iout*1.3"),
                   component("C", "Device:C", "10uF", 2, "0805",
                             "Input capacitors — X5R/X7R ceramic, voltage rating > Vin*1.5"),
                   component("C", "Device:C", "22uF", 2, "0805", "Output capacitors — low ESR ceramic"),
                   component("C", "Device:C", "100nF", 1, "0402", "Boot cap"),
                   component("R", "Device:R", "100k", 1, "0402", "Feedback upper resistor — adjust for target Vout"),
                   component("R", "Device:R", "49.9k", 1, "0402",
                             "Feedback lower resistor — Vout = Vref * (1 + Rtop/Rbot)")}),
      json::array({to_net("U.VIN", "VIN", "Input power"), to_pin("U.SW", "L1.1", "Switch node to inductor"),
                   to_net("L1.2", "VOUT", "Inductor output"),
                   connection("U.FB", "voltage divider R_top/R_bot", "VOUT", std::nullopt, "Feedback voltage divider"),
                   connection("U.BOOT", std::nullopt, std::nullopt, std::nullopt, "Bootstrap cap from BOOT to SW"),
                   to_net("U.GND", "GND", "Power ground — kelvin sense to output cap GND")}),
      "Layout is critical: keep input caps close to VIN/GND pins, keep SW trace short and wide (high di/dt), keep "
      "feedback divider close to FB pin away from SW node. Ground plane under inductor improves EMI. Calculate "
      "passives from datasheet — do NOT guess values.",
      {"TI SLVA477: Application Note for TPS563200"});
}

}  // namespace

// A circuit function takes effect only by being listed here, and the result keeps this order. The
// vector is returned by value, so the caller owns every object in it.
std::vector<json> builtin_templates() {
  return {usb_c_5v_sink(), ldo_3v3(), stm32_minimal(), i2c_pullups(), led_indicator(), buck_converter()};
}

}  // namespace tolvane::core::templates
