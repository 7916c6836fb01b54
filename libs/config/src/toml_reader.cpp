// Typed reading of the TOML form. The parser is toml++; the shape checks and
// their messages are ours because callers match on the exact texts.

#include <harborvale/config/app_config.hpp>

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace harborvale::config {
namespace {

using Failure = std::string;
// Every reader returns either its value or the exact failure text that from_toml_str later wraps
// as a Parse error.
template <typename T>
using Read = std::expected<T, Failure>;

// Names a value as the failure messages show it.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::floating_point: {
      std::string text = fmt::format("{}", node.as_floating_point()->get());
      // A whole-number float can format without a point, so ".0" is added to keep it recognisable
      // as a float: 5.0 formats as "5" and is shown as `5.0`. Texts holding "e", "E" or "n" (as in
      // inf and nan) are left alone.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case toml::node_type::string: {
      std::string out = "string \"";
      for (const unsigned char c : node.as_string()->get()) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            if (c < 0x20 || c == 0x7f) {
              out += fmt::format("\\u{{{:x}}}", c);
            } else {
              out += static_cast<char>(c);
            }
        }
      }
      return out + "\"";
    }
    case toml::node_type::array:
      return "sequence";
    default:
      // Tables, and dates and times, which TOML readers hand over as maps.
      return "map";
  }
}

Failure invalid_type(const toml::node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(node), expected);
}

Read<bool> read_bool(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return std::unexpected(invalid_type(node, "a boolean"));
}

Read<std::string> read_string(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return std::unexpected(invalid_type(node, "a string"));
}

template <typename T>
Read<T> read_unsigned(const toml::node& node, std::string_view type_name) {
  const auto* i = node.as_integer();
  if (i == nullptr) return std::unexpected(invalid_type(node, type_name));
  const std::int64_t value = i->get();
  // Range check against the target type: for u8, 300 fails, as does any negative value. The cast
  // to unsigned is reached only once the value is known to be non-negative.
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", value, type_name));
  }
  return static_cast<T>(value);
}

// One section: its name in messages and a reader per key, in declaration order.
template <typename Section>
struct Field {
  std::string_view key;
  std::optional<Failure> (*read)(const toml::node&, Section&);
};

template <typename Section, std::size_t N>
struct Shape {
  std::string_view struct_name;
  std::array<Field<Section>, N> fields;
};

// On success, moves the reader's value into the member named by the pointer Member. A failure is
// passed on unchanged and leaves the section as it was.
template <auto Member, typename Section>
std::optional<Failure> assign(Read<std::remove_cvref_t<decltype(std::declval<Section&>().*Member)>> value,
                              Section& section) {
  if (!value) return std::move(value.error());
  section.*Member = std::move(*value);
  return std::nullopt;
}

// Keys of a table in the order they stand in the document (the table itself
// keeps them sorted by name).
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  // Orders keys by where each begins in the source text, line first and then column. stable_sort
  // keeps the table's own order for keys at equal positions.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

template <typename Section, std::size_t N>
Read<Section> read_section(const toml::node& node, const Shape<Section, N>& shape) {
  Section section{};
  // An array gives the fields by position, so element i goes to field i and extra elements are
  // never read. Length is checked per index, so a bad early element reports before a too-short
  // array; [true] for a two-field section gives "invalid length 1".
  if (const auto* array = node.as_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= array->size()) {
        return std::unexpected(fmt::format("invalid length {}, expected {} with {} element{}", array->size(),
                                           shape.struct_name, N, N == 1 ? "" : "s"));
      }
      if (auto failure = shape.fields[i].read(*array->get(i), section)) return std::unexpected(*failure);
    }
    return section;
  }
  const auto* table = node.as_table();
  if (table == nullptr) return std::unexpected(invalid_type(node, shape.struct_name));

  // Keys are matched in document order, so the first bad value in the text reports first, and
  // unknown keys are skipped. Missing fields are reported only after every key has been read, so a
  // bad value wins over a missing key.
  std::array<bool, N> seen{};
  for (const auto& [key, value] : in_document_order(*table)) {
    for (std::size_t i = 0; i < N; ++i) {
      if (key->str() != shape.fields[i].key) continue;
      if (auto failure = shape.fields[i].read(*value, section)) return std::unexpected(*failure);
      seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", shape.fields[i].key));
  }
  return section;
}

// Each shape lists its keys in the struct's declaration order, which fixes both the array
// positions and the order in which missing fields are reported. The width given to each reader
// ("u64", "u8", "u32") sets both the range and the message text.
const Shape<TransportConfig, 2> kTransport{
    "struct TransportConfig",
    {{{"server_url",
       [](const toml::node& n, TransportConfig& s) { return assign<&TransportConfig::server_url>(read_string(n), s); }},
      {"connect_timeout_ms", [](const toml::node& n, TransportConfig& s) {
         return assign<&TransportConfig::connect_timeout_ms>(read_unsigned<std::uint64_t>(n, "u64"), s);
       }}}}};

const Shape<DisplayConfig, 2> kDisplay{
    "struct DisplayConfig",
    {{{"fullscreen_on_connect",
       [](const toml::node& n, DisplayConfig& s) { return assign<&DisplayConfig::fullscreen_on_connect>(read_bool(n), s); }},
      {"preferred_quality", [](const toml::node& n, DisplayConfig& s) {
         return assign<&DisplayConfig::preferred_quality>(read_unsigned<std::uint8_t>(n, "u8"), s);
       }}}}};

const Shape<ReconnectConfig, 3> kReconnect{
    "struct ReconnectConfig",
    {{{"enabled", [](const toml::node& n, ReconnectConfig& s) { return assign<&ReconnectConfig::enabled>(read_bool(n), s); }},
      {"max_attempts",
       [](const toml::node& n, ReconnectConfig& s) {
         return assign<&ReconnectConfig::max_attempts>(read_unsigned<std::uint32_t>(n, "u32"), s);
       }},
      {"base_delay_ms", [](const toml::node& n, ReconnectConfig& s) {
         return assign<&ReconnectConfig::base_delay_ms>(read_unsigned<std::uint64_t>(n, "u64"), s);
       }}}}};

const Shape<ClipboardConfig, 1> kClipboard{
    "struct ClipboardConfig",
    {{{"sync_enabled",
       [](const toml::node& n, ClipboardConfig& s) { return assign<&ClipboardConfig::sync_enabled>(read_bool(n), s); }}}}};

// Reads one section and, on success, stores it into the AppConfig member named by Member; on
// failure that member keeps its default.
template <auto Member, typename Section, std::size_t N>
std::optional<Failure> read_into(const toml::node& node, const Shape<Section, N>& shape, AppConfig& config) {
  auto section = read_section(node, shape);
  if (!section) return std::move(section.error());
  config.*Member = std::move(*section);
  return std::nullopt;
}

// Top-level keys are read in document order, and unknown ones are ignored. A section failure stops
// reading at once, so "clipboard = 1" placed before "transport = 2" reports the clipboard error.
Read<AppConfig> read_document(const toml::table& document) {
  AppConfig config;
  std::array<bool, 4> seen{};
  for (const auto& [key, node] : in_document_order(document)) {
    std::optional<Failure> failure;
    const std::string_view name = key->str();
    if (name == "transport") {
      failure = read_into<&AppConfig::transport>(*node, kTransport, config);
      seen[0] = true;
    } else if (name == "display") {
      failure = read_into<&AppConfig::display>(*node, kDisplay, config);
      seen[1] = true;
    } else if (name == "reconnect") {
      failure = read_into<&AppConfig::reconnect>(*node, kReconnect, config);
      seen[2] = true;
    } else if (name == "clipboard") {
      failure = read_into<&AppConfig::clipboard>(*node, kClipboard, config);
      seen[3] = true;
    }
    if (failure) return std::unexpected(std::move(*failure));
  }
  // Missing sections are checked in declaration order, only after every present section has read
  // cleanly, so a document with only [clipboard] reports transport as missing.
  constexpr std::array<std::string_view, 4> kSections{"transport", "display", "reconnect", "clipboard"};
  for (std::size_t i = 0; i < kSections.size(); ++i) {
    if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", kSections[i]));
  }
  return config;
}

}  // namespace

std::expected<AppConfig, ConfigError> AppConfig::from_toml_str(std::string_view text) {
  toml::table document;
  try {
    // Syntax errors from toml++, duplicate keys among them, become Parse errors carrying the
    // parser's description plus the line and column where the error starts.
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return std::unexpected(
        ConfigError::parse(fmt::format("{} at line {}, column {}", error.description(), where.line, where.column)));
  }
  auto config = read_document(document);
  // Shape failures are also Parse errors; only the Validation kind from validate marks a rule
  // failure.
  if (!config) return std::unexpected(ConfigError::parse(std::move(config.error())));
  if (auto valid = config->validate(); !valid) return std::unexpected(valid.error());
  return std::move(*config);
}

}  // namespace harborvale::config
