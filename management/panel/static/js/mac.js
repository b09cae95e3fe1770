// The MAC address rule of the registry: exactly 17 characters, six pairs of
// hexadecimal digits, each separator ":" or "-" (the two may be mixed).
// The server applies the same rule; checking here gives the operator an
// answer before the request is sent.
export function isValidMac(text) {
  if (typeof text !== "string" || text.length !== 17) return false;
  for (let i = 0; i < 17; i++) {
    const c = text.charCodeAt(i);
    if (i % 3 === 2) {
      if (c !== 0x3a && c !== 0x2d) return false; // ":" or "-"
    } else {
      const hex = (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x46) || (c >= 0x61 && c <= 0x66);
      if (!hex) return false;
    }
  }
  return true;
}
