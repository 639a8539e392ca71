// The read-back check of a footprint metadata edit: only what was asked is
// compared; tags in order, attributes as a set of words.
#include <gtest/gtest.h>

#include "tolvane_core/footprint/metadata_matches.hpp"

using namespace tolvane::core;

namespace {

// Builds metadata as if read back from a file and compares it with requests whose fields are
// optional. A field left unset in the request is skipped, so each test sets just the field it is
// about.
FootprintMetadata read_back(std::optional<std::string> description, std::vector<std::string> tags,
                            std::vector<std::string> attributes) {
  FootprintMetadata m;
  m.description = std::move(description);
  m.tags = std::move(tags);
  m.attributes = std::move(attributes);
  return m;
}

TEST(MetadataMatches, OnlyRequestedFieldsAreCompared) {
  const FootprintMetadata held = read_back("Resistor", {"r", "0603"}, {"smd"});
  // No field is set in this request, so whatever was read back satisfies it, filled or empty.
  EXPECT_TRUE(metadata_matches({}, held));
  EXPECT_TRUE(metadata_matches({}, read_back(std::nullopt, {}, {})));

  FootprintMetadataRequest empty_description;
  // Set but empty is still a request: it asks for no description, which a missing one meets and
  // "Resistor" doesn't.
  empty_description.description = "";
  EXPECT_TRUE(metadata_matches(empty_description, read_back(std::nullopt, {}, {})));
  EXPECT_FALSE(metadata_matches(empty_description, held));
  FootprintMetadataRequest description;
  description.description = "Resistor";
  EXPECT_TRUE(metadata_matches(description, held));
  EXPECT_FALSE(metadata_matches(description, read_back(std::nullopt, {}, {})));
  // Descriptions are compared with their case.
  description.description = "resistor";
  EXPECT_FALSE(metadata_matches(description, held));
}

TEST(MetadataMatches, TagsInOrderAttributesAsAWordSet) {
  FootprintMetadataRequest tags;
  tags.tags = std::vector<std::string>{"a", "b"};
  EXPECT_TRUE(metadata_matches(tags, read_back(std::nullopt, {"a", "b"}, {})));
  EXPECT_FALSE(metadata_matches(tags, read_back(std::nullopt, {"b", "a"}, {})));
  EXPECT_FALSE(metadata_matches(tags, read_back(std::nullopt, {"a", "b", "c"}, {})));
  // A repeated tag makes the lists differ, whereas a repeated attribute below doesn't.
  EXPECT_FALSE(metadata_matches(tags, read_back(std::nullopt, {"a", "b", "b"}, {})));

  FootprintMetadataRequest attributes;
  attributes.attributes = std::vector<std::string>{"smd", "exclude_from_bom"};
  EXPECT_TRUE(metadata_matches(attributes, read_back(std::nullopt, {}, {"exclude_from_bom", "smd"})));
  EXPECT_TRUE(metadata_matches(attributes, read_back(std::nullopt, {}, {"smd", "exclude_from_bom", "smd"})));
  EXPECT_FALSE(metadata_matches(attributes, read_back(std::nullopt, {}, {"smd"})));
  // Set equality works both ways: a missing word fails, and so does one that wasn't asked for.
  EXPECT_FALSE(metadata_matches(attributes, read_back(std::nullopt, {}, {"smd", "exclude_from_bom", "dnp"})));
}

}  // namespace
