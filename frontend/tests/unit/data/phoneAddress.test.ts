import { describe, expect, it } from "vitest";
import {
  cleanPhoneAddressText,
  displayPhoneBaseUrl,
  isMistypedIpv4Host,
  isPrivatePhoneHost,
  normalizePhoneBaseUrl,
  phoneHostLabel,
} from "../../../data/phoneAddress";
import { readFixture } from "../support/fixtures";

interface AddressCase {
  input: string;
  result?: string;
  error?: string;
  /** Set where the page's rules give another outcome than the launcher's, with the reason. */
  page?: { result?: string; error?: string; why: string };
}

/** What the page's phone client makes of a typed address: the base URL or its failure code. */
function pageOutcome(input: string): { result?: string; error?: string } {
  if (!input.trim()) return { error: "missing_base_url" };
  const result = normalizePhoneBaseUrl(input);
  return result ? { result } : { error: "invalid_phone_base_url" };
}

describe("the address table shared with the launcher", () => {
  const { cases } = readFixture<{ cases: AddressCase[] }>("phone-address-cases.json");

  it.each(cases.map((c) => [JSON.stringify(c.input), c] as const))("%s", (_label, c) => {
    const expected = c.page ?? c;
    expect(pageOutcome(c.input)).toEqual(
      expected.result !== undefined ? { result: expected.result } : { error: expected.error },
    );
  });
});

describe("the page's own address rules", () => {
  it.each([
    ["https with port, path and query", "https://Phone.Example:8443/a/b?c=1", "https://phone.example:8443"],
    ["an IPv4 part above 255", "192.168.1.256", ""],
    ["five numeric parts", "1.2.3.4.5", ""],
    ["a scheme that is not http", "ws://10.0.0.5", ""],
  ])("%s", (_label, input, expected) => {
    expect(normalizePhoneBaseUrl(input)).toBe(expected);
  });

  it.each([
    [" http:/ 10.0.0.5 ", "http://10.0.0.5"],
    ["HTTPS:/x", "HTTPS://x"],
    ["http://x", "http://x"],
    [null, ""],
    [42, ""],
  ])("cleans %j to %j", (input, expected) => {
    expect(cleanPhoneAddressText(input)).toBe(expected);
  });

  it.each([
    ["localhost", true],
    ["[::1]", true],
    ["10.1.2.3", true],
    ["172.16.0.1", true],
    ["172.31.0.1", true],
    ["172.32.0.1", false],
    ["192.168.0.1", true],
    ["192.169.0.1", false],
    ["1234.1.1.1", false],
    ["myphone", false],
  ])("isPrivatePhoneHost(%s) is %s", (host, expected) => {
    expect(isPrivatePhoneHost(host)).toBe(expected);
  });

  it.each([
    ["192.168.1.8", false],
    ["192.168.1", true],
    ["192.168..8", true],
    ["192.168.1.300", true],
    ["192.168.1.l0", true],
    ["a1.b2.c3.d", true],
    ["a1.b.c.d", false],
    ["phone-1.lan", false],
    ["[fe80::1]", false],
  ])("isMistypedIpv4Host(%s) is %s", (host, expected) => {
    expect(isMistypedIpv4Host(host)).toBe(expected);
  });

  it.each([
    ["192.168.1.8", "192.168.1.8:9527", "http://192.168.1.8:9527"],
    ["https://phone.example/x", "phone.example", "https://phone.example"],
    ["192.168.1.l0/status/", "192.168.1.l0", "192.168.1.l0/status"],
    ["ftp://host/x/", "host", "ftp://host/x"],
  ])("labels %s as %s and shows %s", (input, label, shown) => {
    expect(phoneHostLabel(input)).toBe(label);
    expect(displayPhoneBaseUrl(input)).toBe(shown);
  });
});
