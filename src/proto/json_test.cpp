/*
 * Tests the proto JSON layer and the records written and read through it. The writer and the quick
 * reader are checked against nlohmann's own dump and parse on the same inputs, so any difference
 * in strings, numbers or invalid UTF-8 shows up. The depth tests probe kMaxDepth both on the quick
 * reader's path and on the library path behind a byte-order mark. The codec tests pin exact text,
 * key order, left-out keys, keys matched without case and zero defaults. The Base64 tests compare
 * the encoder with OpenSSL's EVP_EncodeBlock.
 */
#include "proto/records.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "proto/json.h"
#include "proto/json_reader.h"
#include "sys/text.h"

namespace qel {
namespace {

TEST(ResponseCodec, KeepsOrderAndOmitsEmptyOptionalKeys) {
  Response r;
  r.id = "r1";
  // An empty Response writes only id, output and exit_code; the empty lists and a false closed are
  // left out.
  EXPECT_EQ(encodeResponse(r), R"({"id":"r1","output":"","exit_code":0})");
  r.output = "x";
  r.exitCode = 2;
  r.steer = {"a"};
  r.bgDone = {"b"};
  // The four bytes 01 02 03 04 must come out as the base64 text AQIDBA==.
  r.files = {{"p.png", "\x01\x02\x03\x04"}};
  r.closed = true;
  EXPECT_EQ(encodeResponse(r),
            R"({"id":"r1","output":"x","exit_code":2,"steer":["a"],"bg_done":["b"],)"
            R"("files":[{"name":"p.png","data":"AQIDBA=="}],"closed":true})");
}

TEST(ResponseCodec, WritesInvalidUtf8AsReplacementCharacter) {
  Response r;
  r.output = "ok\xff\xfe!";
  std::string text = encodeResponse(r);
  // Only the first replacement after "ok" is checked, and the decoded text only has to parse.
  EXPECT_NE(text.find("ok\xEF\xBF\xBD"), std::string::npos) << text;
  Result<Response> back = decodeResponse(text);
  ASSERT_TRUE(back.ok());
}

// Our writer copies plain runs whole; every string must still come out
// exactly as the library writes it, invalid UTF-8 included.
TEST(JsonDump, WritesStringsAndKeysAsTheLibraryDoes) {
  // Each case is written both as a key and as a value, in an ordered and an unordered object, so
  // both dump overloads and both key paths are compared.
  const std::string cases[] = {
      "",
      "plain text",
      "quote \" and \\ backslash",
      "\b\f\n\r\t",
      std::string("\0\x01\x1f\x7f", 4),
      "h\xC3\xA9 \xE2\x8F\xBA \xF0\x9D\x84\x9E",  // two, three and four bytes
      "\xEF\xBF\xBD",  // U+FFFD itself
      "bad \xff end",
      "cut \xE2\x8F",
      "\xED\xA0\x80 surrogate",
      "\xC0\xAF overlong",
      "\xF4\x90\x80\x80 beyond U+10FFFF",
      "tail \xC3",
  };
  for (const std::string& s : cases) {
    json::Ordered o = json::Ordered::object();
    o[s] = s;
    // The number, boolean and null in the list cover the writer's branch that is not for strings.
    o["list"] = {s, 1, -2.5, true, nullptr};
    EXPECT_EQ(json::dump(o), o.dump(-1, ' ', false, json::Ordered::error_handler_t::replace)) << quote(s);
    json::Value v = {{s, s}, {"n", 3}};
    EXPECT_EQ(json::dump(v), v.dump(-1, ' ', false, json::Value::error_handler_t::replace)) << quote(s);
  }
}

// The quick reader gives exactly the library's value, or leaves the text to it.
TEST(JsonReader, ReadsAsTheLibraryOrLeavesItToIt) {
  // Each text must be taken by the quick reader and equal the library's value, and the two dumps
  // must match as well.
  const std::string read[] = {
      R"({"a":"x\"y\\z\/\b\f\n\r\t","b":"\u00e9\uD834\uDD1E\u0000","c":")" "h\xC3\xA9 \xE2\x8F\xBA" R"("})",
      R"( {"n":[0,-1,12.5e3,1E-2,18446744073709551615,18446744073709551616,-9223372036854775808]} )",
      R"({"t":true,"f":false,"z":null,"e":{},"l":[],"d":"first","d":"last"})",
      R"({"deep":[[[{"x":[1,{"y":"\\"}]}]]]})",
  };
  for (const std::string& text : read) {
    std::optional<json::Value> quick = json::readQuickly(text);
    ASSERT_TRUE(quick.has_value()) << text;
    json::Value library = json::Value::parse(text);
    EXPECT_EQ(*quick, library) << text;
    EXPECT_EQ(quick->dump(), library.dump()) << text;
  }
  // Each of these must give nullopt: a byte-order mark, deep nesting, a lone or unpaired
  // surrogate, invalid UTF-8, a raw tab, and malformed numbers, literals, commas, colons, trailing
  // text and escapes.
  const std::string leftToTheLibrary[] = {
      "\xEF\xBB\xBF{}",  // a byte-order mark
      std::string(200, '[') + std::string(200, ']'),  // deeper than the reader goes
      R"({"a":"\uDC00"})", R"({"a":"\uD800x"})", "{\"a\":\"bad \xff\"}", "{\"a\":\"tab\there\"}",
      R"({"a":01})", R"({"a":1.})", R"({"a":-})", R"({"a":tru})", R"({"a":1,})", R"({"a" 1})", "{} x", R"({"a":"\q"})",
  };
  for (const std::string& text : leftToTheLibrary) EXPECT_FALSE(json::readQuickly(text).has_value()) << quote(text);
}

// nested(n) gives n levels, the object plus n - 1 arrays; for example nested(3) is {"a":[[1]]}.
std::string nested(int levels, std::string_view inner = "1") {
  std::string text = "{\"a\":";
  for (int i = 1; i < levels; ++i) text += '[';
  text += inner;
  for (int i = 1; i < levels; ++i) text += ']';
  return text + "}";
}

TEST(JsonDepth, ReadsUpToTheBoundAndRefusesDeeper) {
  struct Case {
    std::string name, text;
    bool ok;
  };
  // The quoted brackets end with an escaped quote and a brace inside the text, which nestingOf
  // must skip; the byte-order mark sends the last two cases to the library, where only nestingOf
  // enforces the bound.
  const std::vector<Case> cases = {
      {"at the bound", nested(json::kMaxDepth), true},
      {"one past it", nested(json::kMaxDepth + 1), false},
      {"48,000 levels", nested(48000), false},
      {"past it, unbalanced", "{\"a\":" + std::string(5000, '['), false},
      {"brackets inside a text do not count", "{\"a\":\"" + std::string(5000, '[') + "\\\"{\"}", true},
      {"at the bound, left to the library", "\xEF\xBB\xBF" + nested(json::kMaxDepth), true},
      {"past it, left to the library", "\xEF\xBB\xBF" + nested(json::kMaxDepth + 1), false},
  };
  for (const Case& c : cases) {
    Result<json::Value> v = json::parseObject(c.text);
    EXPECT_EQ(v.ok(), c.ok) << c.name;
    if (v.ok()) {
      // The dump must be as long as the library's, which shows nothing at the bound was cut to
      // null.
      EXPECT_EQ(json::dump(*v).size(), json::Value::parse(c.text).dump().size()) << c.name;
    }
  }
  // The request object adds one level, so an extra member nested kMaxDepth deep puts the text one
  // past the bound.
  EXPECT_FALSE(decodeRequest("{\"op\":\"x\",\"extra\":" + nested(json::kMaxDepth) + "}").ok());
}

TEST(JsonDepth, TheWriterStopsAtTheBound) {
  json::Value v = 1;
  // The value is built in memory rather than read, so only the writer's own bound keeps dump from
  // recursing 48000 deep.
  for (int i = 0; i < 48000; ++i) v = json::Value::array({std::move(v)});  // deeper than any reader lets in
  std::string text = json::dump(v);
  // Depths 0 to 127 are written as brackets, and the array at depth 128 becomes null.
  EXPECT_EQ(text, std::string(json::kMaxDepth, '[') + "null" + std::string(json::kMaxDepth, ']'));
  json::Value shallow = json::Value::parse(nested(json::kMaxDepth));
  EXPECT_EQ(json::dump(shallow), shallow.dump()) << "values within the bound are written whole";
}

TEST(RequestCodec, MatchesKeysWithoutCaseAndIgnoresUnknownOnes) {
  Result<Request> r = decodeRequest(
      R"({"ID":"x","Op":"read","ARGS":["a","b"],"stdin":"s","Timeout":40,"say":"hi","extra":{"n":1},)"
      R"("files":[{"name":"f","data":"aGk="}]})");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->id, "x");
  EXPECT_EQ(r->op, "read");
  EXPECT_EQ(r->args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->timeout, 40);
  EXPECT_EQ(r->files.at(0).data, "hi");
}

TEST(RequestCodec, PrefersTheExactKey) {
  // The exact "op" wins even though "OP" comes first in the text.
  Result<Request> r = decodeRequest(R"({"OP":"wrong","op":"right"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->op, "right");
}

TEST(RequestCodec, MissingKeysLeaveZeroValues) {
  // A null args counts as absent and leaves the vector empty.
  Result<Request> r = decodeRequest(R"({"id":"1","op":"ping","args":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->args.empty());
  EXPECT_EQ(r->timeout, 0);
}

TEST(RequestCodec, RejectsWhatIsNotARequest) {
  // A non-object, wrong types (a numeric id, a string args, a fractional timeout), bad base64 and
  // trailing text must each fail.
  for (const char* bad : {"not json", "[1]", R"({"id":1})", R"({"args":"x"})", R"({"timeout":1.5})",
                          R"({"files":[{"name":"f","data":"@@"}]})", R"({"id":"1"} trailing)"}) {
    EXPECT_FALSE(decodeRequest(bad).ok()) << bad;
  }
}

TEST(FieldsCodec, WritesKeysSortedAndNull) {
  // Keys come out sorted whatever order they are given in, and a null is kept as null rather than
  // dropped.
  EXPECT_EQ(encodeFields({{"text", "hi"}, {"kind", "user"}, {"files", nullptr}, {"source", "web"}}),
            R"({"files":null,"kind":"user","source":"web","text":"hi"})");
  EXPECT_EQ(encodeFields({{"options", std::vector<std::string>{"a", "b"}}}), R"({"options":["a","b"]})");
}

TEST(Answers, AgentOnlineMayBeAbsentOrNull) {
  EXPECT_FALSE(decodeEventAnswer(R"({"agent_online":null})")->agentOnline.has_value());
  EXPECT_FALSE(decodeEventAnswer(R"({})")->agentOnline.has_value());
  Result<EventAnswer> offline = decodeEventAnswer(R"({"agent_online":false,"code":"K7"})");
  ASSERT_TRUE(offline.ok());
  EXPECT_EQ(offline->agentOnline, std::optional<bool>(false));
  EXPECT_EQ(offline->code, "K7");
  Result<ResumeAnswer> resumed = decodeResumeAnswer(R"({"joined":true,"owner":"me","web":"w"})");
  ASSERT_TRUE(resumed.ok());
  EXPECT_TRUE(resumed->joined);
  EXPECT_EQ(resumed->code, "") << "an earlier relay names no code";
  EXPECT_EQ(decodeResumeAnswer(R"({"joined":false,"code":"K8"})")->code, "K8");
}

TEST(SavedSessionCodec, LeavesOutAnEmptyDir) {
  // The empty last field leaves no key, while a "dir" present in the text is read back.
  EXPECT_EQ(encodeSavedSession({"http://r", "K1", "t", ""}), R"({"relay":"http://r","code":"K1","host_token":"t"})");
  Result<SavedSession> s = decodeSavedSession(R"({"relay":"http://r","code":"K1","host_token":"t","dir":"/p"})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->dir, "/p");
}

TEST(Base64, RoundTripsPaddedStandardAlphabet) {
  for (std::string bytes : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\xff\xfe\x00\x01", 4)}) {
    Result<std::string> back = base64Decode(base64Encode(bytes));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
  // Two characters without padding are refused.
  EXPECT_FALSE(base64Decode("YQ").ok());  // Padding is required.
}

// The encoder is our own; it writes exactly what OpenSSL's does, for every
// byte value and every length modulo three.
TEST(Base64, EncodesAsOpenSslDoes) {
  std::string bytes;
  for (int i = 0; i < 256 + 3; ++i) {
    std::string ours = base64Encode(bytes);
    // EVP_EncodeBlock writes four bytes for every three, rounded up, plus a NUL, and returns the
    // length without the NUL.
    std::string theirs(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theirs.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    theirs.resize(static_cast<size_t>(n));
    ASSERT_EQ(ours, theirs) << bytes.size() << " bytes";
    // Each pass adds one byte, so lengths 0 to 258 cover every remainder mod 3; the byte values
    // step as 255 minus 7i mod 256.
    bytes += static_cast<char>(255 - i * 7 % 256);
  }
}

}  // namespace
}  // namespace qel
