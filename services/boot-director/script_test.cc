#include "services/boot-director/script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace director {
namespace {

ScriptParams params() {
  return ScriptParams{"10.0.0.1", 3260, 10, "io.velto"};
}

constexpr std::string_view kMAC = "aa:bb:cc:dd:ee:0f";

TEST(ScriptTest, ClientBootScriptSetsItsInitiatorAndBootsLunOne) {
  ScriptParams p = params();
  p.sanPort = 3261;
  EXPECT_EQ(ClientBootScript(p, kMAC, "win10", "iqn.2025-01.io.velto:win10"),
            "#!ipxe\n"
            "echo Velto: booting win10 for aa:bb:cc:dd:ee:0f\n"
            "set initiator-iqn iqn.2025-01.io.velto:client.aa-bb-cc-dd-ee-0f\n"
            "sanboot iscsi:10.0.0.1::3261:1:iqn.2025-01.io.velto:win10 || goto failed\n"
            ":failed\n"
            "echo Velto: booting win10 from 10.0.0.1:3261 failed, see the message above\n"
            "echo Velto: retrying in 10 s\n"
            "sleep 10\n"
            "chain --replace /boot/aa-bb-cc-dd-ee-0f.ipxe\n");
}

TEST(ScriptTest, GenericScriptAsksForTheBootingInterfacesScript) {
  ScriptParams p = params();
  p.retrySeconds = 3;
  EXPECT_EQ(GenericScript(p),
            "#!ipxe\n"
            "echo Velto: fetching the boot script for ${netX/mac:hexhyp}\n"
            "chain --replace /boot/${netX/mac:hexhyp}.ipxe || goto retry\n"
            ":retry\n"
            "echo Velto: the boot script could not be fetched\n"
            "echo Velto: retrying in 3 s\n"
            "sleep 3\n"
            "chain --replace /boot.ipxe\n");
}

// Every script that does not boot says why, waits and asks for its own script again.
TEST(ScriptTest, EveryFailurePathSaysWhyAndRetriesItsOwnScript) {
  ScriptParams p = params();
  p.retrySeconds = 7;
  struct Case {
    std::string name;
    std::string script;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"missing", MissingImageScript(p, kMAC, "win10"),
       "echo Velto: image win10 assigned to aa:bb:cc:dd:ee:0f is missing from the image store\n"},
      {"unknown", NotRegisteredScript(p, kMAC),
       "echo Velto: this machine aa:bb:cc:dd:ee:0f is not registered, add it in the Velto "
       "panel\n"},
      {"retry", RetryScript(p, kMAC, "the client registry could not be read"),
       "echo Velto: the client registry could not be read for aa:bb:cc:dd:ee:0f\n"},
      {"refused", UnservableImageScript(p, kMAC, "win10", "it is a directory, not an image file"),
       "echo Velto: image win10 assigned to aa:bb:cc:dd:ee:0f cannot be served: it is a "
       "directory, not an image file\n"},
      {"refused name", UnservableImageScript(p, kMAC, "", "bad ${net0/ip}\nshell || reboot"),
       "echo Velto: the image assigned to aa:bb:cc:dd:ee:0f cannot be served: bad net0ipshell  "
       "reboot\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.script, "#!ipxe\n" + c.says +
                            "echo Velto: retrying in 7 s\n"
                            "sleep 7\n"
                            "chain --replace /boot/aa-bb-cc-dd-ee-0f.ipxe\n");
  }
}

TEST(ScriptTest, DiskScriptsOfWriteLayers) {
  ScriptParams p = params();
  p.retrySeconds = 7;
  // Not ready yet: back soon, whatever the retry delay.
  EXPECT_EQ(PreparingScript(kMAC),
            "#!ipxe\n"
            "echo Velto: the disk of aa:bb:cc:dd:ee:0f is being prepared\n"
            "echo Velto: retrying in 2 s\n"
            "sleep 2\n"
            "chain --replace /boot/aa-bb-cc-dd-ee-0f.ipxe\n");
  EXPECT_EQ(DiskUnavailableScript(p, kMAC, "win11", "The layer file system is full."),
            "#!ipxe\n"
            "echo Velto: the disk of aa:bb:cc:dd:ee:0f cannot be served, image win11\n"
            "echo Velto: The layer file system is full.\n"
            "echo Velto: retrying in 7 s\n"
            "sleep 7\n"
            "chain --replace /boot/aa-bb-cc-dd-ee-0f.ipxe\n");
  // The service's sentence is text for a person, never commands or settings.
  EXPECT_EQ(DiskUnavailableScript(p, kMAC, "w",
                                  "it's ${net0/ip}\nshell || reboot " + std::string(300, 'x')),
            "#!ipxe\n"
            "echo Velto: the disk of aa:bb:cc:dd:ee:0f cannot be served, image w\n"
            "echo Velto: its net0ipshell  reboot " +
                std::string(160 - 24, 'x') +
                "\n"
                "echo Velto: retrying in 7 s\n"
                "sleep 7\n"
                "chain --replace /boot/aa-bb-cc-dd-ee-0f.ipxe\n");
}

TEST(ScriptTest, RetryReasonCannotAddCommandsOrExpandSettings) {
  std::string s = RetryScript(params(), kMAC, "bad ${net0/ip}\nshell || reboot # \"x\"");
  EXPECT_EQ(s.substr(0, s.find("echo Velto: retrying")),
            "#!ipxe\necho Velto: bad net0ipshell  reboot  x for aa:bb:cc:dd:ee:0f\n");
}

TEST(ScriptTest, ScriptSafeAcceptsOnlyNamesThatCannotEscapeAScriptLine) {
  for (std::string_view ok : {"win10", "Debian-12.2_x64", "iqn.2025-01.io.velto:a", "a"}) {
    EXPECT_TRUE(ScriptSafe(ok)) << ok;
  }
  for (std::string_view bad :
       std::vector<std::string_view>{"", "a b", "a${x}", "a\nshell", "a/b", "a||b", "a#b", "é",
                                     std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(ScriptSafe(bad)) << bad;
  }
}

}  // namespace
}  // namespace director
