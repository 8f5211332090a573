/*
 * A table of ioreg-like texts, each with the UUID that parseIoregUUID must return for it.
 */
#include "sys/machine_id.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(ParseIoregUUID, TakesTheFirstPlatformUUID) {
  // Holds two IOPlatformUUID lines; the first one's value must win.
  const char ioreg[] =
      "+-o Mac14,2  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, active, busy 0 (0 ms)>\n"
      "    {\n"
      "      \"IOPlatformSerialNumber\" = \"C02ABC123\"\n"
      "      \"IOPlatformUUID\" = \"1A2B3C4D-0000-1111-2222-333344445555\"\n"
      "      \"IOPlatformUUID\" = \"second\"\n"
      "    }\n";
  // Spaces, tabs and newlines around "=" are allowed. An empty quoted value fails the pattern's
  // need for at least one character, so it yields "" just as a missing one does.
  struct Case {
    const char* text;
    const char* uuid;
  } cases[] = {
      {ioreg, "1A2B3C4D-0000-1111-2222-333344445555"},
      {"\"IOPlatformUUID\"=\"X\"", "X"},
      {"\"IOPlatformUUID\" \t=\n \"a b\"", "a b"},
      {"\"IOPlatformUUID\" = \"\"", ""},
      {"\"IOPlatformSerialNumber\" = \"C02ABC123\"", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parseIoregUUID(c.text), c.uuid) << c.text;
}

}  // namespace
}  // namespace qel
