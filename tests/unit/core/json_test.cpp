/*
 * Checks reading JSON into typed fields, cutting out or compacting raw JSON text, and writing
 * values back. The reading tests go through decode, which hands the text to decodeJsonDocument
 * with decodeSample as the field reader and returns either the filled Sample or the error. The raw
 * and writing tests call their functions directly and compare exact text.
 */
#include <gtest/gtest.h>

#include "core/json.h"

namespace dv {
namespace {

struct Sample {
  std::string name;
  int64_t size = 0;
  bool flag = false;
  std::vector<std::string> tags;
};

Status decodeSample(const Json& object, Sample& out) {
  // The results of the single field calls are not looked at; a wrong type in one of them comes out
  // through fields.status() at the end.
  JsonFields fields(object, "Sample");
  fields.str("name", out.name);
  fields.integer("size", out.size);
  fields.boolean("flag", out.flag);
  fields.strings("tags", out.tags);
  return fields.status();
}

Result<Sample> decode(std::string_view text) {
  // Starts from the member defaults, so a field that is null or absent still reads as 0, false or
  // empty.
  Sample sample;
  auto status = decodeJsonDocument(text, sample, "Sample", decodeSample);
  if (!status) return fail(status.error());
  return sample;
}

TEST(JsonRead, MembersMatchExactlyThenWithoutCaseAndTheLastWins) {
  // "NAME" first sets a and the later "name" replaces it with b, while "Size" fills size without a
  // match in case.
  auto sample = decode(R"({"NAME":"a","Size":7,"unknown":{"x":1},"name":"b"})");
  ASSERT_TRUE(sample) << sample.error().message();
  EXPECT_EQ(sample->name, "b");
  EXPECT_EQ(sample->size, 7);
  // KELVIN SIGN folds to "k", as the standard reader does.
  struct K {
    int64_t k = 0;
  };
  Json object = Json::parse("{\"\u212a\":5}");
  int64_t value = 0;
  JsonFields(object, "K").integer("k", value);
  EXPECT_EQ(value, 5);
}

TEST(JsonRead, AWrongTypeFailsTheDocument) {
  // 1e3 is refused although its value is whole, and 18446744073709551615 is too large for int64_t.
  // The last two texts are valid JSON but not objects.
  struct Case {
    const char* text;
  } cases[] = {{R"({"size":"12"})"},   {R"({"size":1.5})"}, {R"({"size":1e3})"},
               {R"({"flag":"true"})"}, {R"({"tags":"a"})"}, {R"({"size":18446744073709551615})"},
               {R"([1,2])"},           {R"("text")"}};
  for (const auto& c : cases) EXPECT_FALSE(decode(c.text)) << c.text;
}

TEST(JsonRead, NullAndAbsentLeaveValuesAndSyntaxErrorsAreNamed) {
  auto sample = decode(R"({"size":null,"name":"x"})");
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->size, 0);
  // A bare null document succeeds, unlike the bare array and string in the test above.
  EXPECT_TRUE(decode("null"));
  EXPECT_EQ(decode(R"({"name":)").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(decode("").error().message(), "unexpected end of JSON input");
  EXPECT_NE(decode(R"({"name":x})").error().message().find("invalid character 'x'"), std::string::npos);
}

TEST(JsonRead, HostileNestingIsRefusedWithoutCrashing) {
  std::string deep(200000, '[');
  EXPECT_FALSE(parseJson(deep));
}

TEST(JsonRead, ANulByteIsAnErrorNotTheEndOfTheInput) {
  // Found by fuzzing: the valid prefix was accepted, and the compact-text builder then ran
  // past the end of "...\\" behind the NUL.
  using namespace std::string_literals;
  // The s suffix keeps the bytes behind the NUL; a string built from a plain literal would end
  // there.
  for (const std::string& text : {"{}\0junk"s, "\"a\"\0\"\\"s, "[1,\0 2]"s, "\"a\0b\""s}) {
    EXPECT_FALSE(parseJson(text)) << text.size();
    EXPECT_FALSE(compactJson(text)) << text.size();
  }
  // Offsets count from zero: the braces take 0 and 1, so the NUL is at 2.
  EXPECT_EQ(parseJson("{}\0"s).error().message(), "invalid character '\\x00' at offset 2");
}

TEST(JsonRaw, MemberTextIsKeptByteForByte) {
  std::string text = "{\"keyId\":\"k\",\n \"Manifest\" : { \"b\" : 1.50, \"a\":\"\\u0041\" } ,\"signature\":\"s\"}";
  auto raw = rawMember(text, "manifest");
  // The outer result tells whether the text could be read, the inner one whether the member is
  // there.
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(**raw, "{ \"b\" : 1.50, \"a\":\"\\u0041\" }");
  EXPECT_FALSE(*rawMember(text, "absent"));
  // Only whitespace outside strings goes. 1.50 and the escape for A stay as written, which parsing
  // and writing again would not keep.
  EXPECT_EQ(*compactJson(**raw), "{\"b\":1.50,\"a\":\"\\u0041\"}");
  EXPECT_EQ(*compactJson("[ \"a b\" ,\t\"c\\\" d\" ]"), "[\"a b\",\"c\\\" d\"]");
  EXPECT_FALSE(compactJson("{\"a\":}"));
}

TEST(JsonWrite, OrderEscapesIndentAndNumbers) {
  Json value = Json::object();
  value["z"] = "<b>&</b>";
  value["a"] = 100.0;
  value["f"] = 1234.5;
  value["tiny"] = 1e-7;
  value["list"] = Json::array();
  value["line"] = "a\u2028b";
  EXPECT_EQ(writeJson(value),
            R"({"z":"\u003cb\u003e\u0026\u003c/b\u003e","a":100,"f":1234.5,"tiny":1e-7,"list":[],"line":"a\u2028b"})");
  EXPECT_EQ(writeJson(Json{{"k", "<"}}, {.indent = 0, .escapeHtml = false}), R"({"k":"<"})");
  Json nested = Json::object();
  nested["a"] = 1;
  nested["b"] = Json::object({{"c", true}});
  EXPECT_EQ(writeJson(nested, {.indent = 2}), "{\n  \"a\": 1,\n  \"b\": {\n    \"c\": true\n  }\n}");
}

}  // namespace
}  // namespace dv
