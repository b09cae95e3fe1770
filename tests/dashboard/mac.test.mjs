// The page's MAC address rule must agree with the server's.
import assert from "node:assert/strict";
import { test } from "node:test";
import { isValidMac } from "../../management/panel/static/js/mac.js";

test("MAC address rule", () => {
  const cases = [
    ["aa:bb:cc:dd:ee:ff", true],
    ["aa:bb-cc:dd-ee:ff", true],
    ["0A:1b:2C:3d:4E:5f", true],
    ["AA-BB-CC-DD-EE-FF", true],
    ["aa:bb:cc:dd:ee:f", false], // 16 characters
    ["aa:bb:cc:dd:ee:ff ", false], // 18 characters
    [" aa:bb:cc:dd:ee:f", false], // not trimmed
    ["aabb.ccdd.eeff", false],
    ["aa:bb:cc:dd:ee:fg", false],
    ["aa_bb_cc_dd_ee_ff", false],
    ["aa:bb:cc:dd:eé:f", false], // a non-ASCII character
    ["aabbccddeeff:::::", false],
    ["", false],
    [null, false],
  ];
  for (const [mac, want] of cases) assert.equal(isValidMac(mac), want, String(mac));
});
