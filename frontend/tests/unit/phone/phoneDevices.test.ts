// The device record and the device form's rules: reading stored objects, the registry documents,
// ids, addresses and pairing codes.
import { describe, expect, it } from "vitest";
import {
  completeIpv4Address,
  deviceIdFromAddress,
  findRow,
  newDeviceDraft,
  pickStoredDevices,
  registryDocuments,
  slugifyId,
  toPhoneDevice,
  uniqueDeviceId,
  upsertDevice,
  validateDeviceDraft,
  type PhoneDevice,
} from "../../../pages/phone/devices";
import { parsePairingCode } from "../../../pages/phone/pairingCode";

function device(id: string, fields: Partial<PhoneDevice> = {}): PhoneDevice {
  return { ...(toPhoneDevice({ id, baseUrl: "192.168.1.4", token: "tok" }, id) as PhoneDevice), ...fields };
}

const base64Url = (value: unknown) =>
  Buffer.from(JSON.stringify(value), "utf8").toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

describe("reading stored devices", () => {
  it("reads a stored object with its aliases, trims and drops what is no device", () => {
    expect(
      toPhoneDevice(
        { phoneUrl: " 192.168.1.7 ", phoneToken: " t ", tags: [" a ", "", 3, "b"], enabled: 0, active: false, online: 1 },
        "phone-1",
      ),
    ).toMatchObject({
      id: "phone-1",
      name: "Mobrixa 设备",
      baseUrl: "http://192.168.1.7:9527",
      token: "t",
      tags: ["a", "b"],
      enabled: true,
      active: false,
      online: true,
    });
    expect(toPhoneDevice({ enabled: false, tags: ["x"] }, "phone-1")).toBeNull();
    expect(toPhoneDevice(["id"], "phone-1")).toBeNull();
  });

  it.each([
    {
      name: "a selected id that names no listed device is kept for the caller to fall back",
      list: { selectedDeviceId: "gone", devices: [{ id: "a", name: "A" }, { id: "b" }] },
      single: {},
      expected: { ids: ["a", "b"], selectedId: "gone" },
    },
    {
      name: "entries without an id are numbered by position, entries that are no device are dropped",
      list: { devices: [{ name: "x" }, 7, { token: "t" }] },
      single: null,
      expected: { ids: ["phone-1", "phone-3"], selectedId: "phone-1" },
    },
    {
      name: "a position's fallback id that a listed device holds as its own is not taken again",
      list: { devices: [{ name: "x" }, { id: "phone-1" }, { token: "t" }, { id: "phone-3-2" }] },
      single: null,
      expected: { ids: ["phone-1-2", "phone-1", "phone-3", "phone-3-2"], selectedId: "phone-1-2" },
    },
    {
      name: "an empty list falls back to the single file, whose device without id is primary-phone",
      list: { devices: [] },
      single: { baseUrl: "192.168.1.5", token: "t" },
      expected: { ids: ["primary-phone"], selectedId: "primary-phone" },
    },
    {
      name: "an empty list and an empty single file: no devices",
      list: { devices: [] },
      single: {},
      expected: { ids: [], selectedId: "" },
    },
  ])("$name", ({ list, single, expected }) => {
    const picked = pickStoredDevices(list, single);
    expect({ ids: picked.devices.map((entry) => entry.id), selectedId: picked.selectedId }).toEqual(expected);
  });

  it("writes the list file and the single file with their keys in order and without page-only fields", () => {
    const documents = registryDocuments([device("a", { online: true }), device("b")], "b", new Date(Date.UTC(2026, 0, 2)));
    expect(Object.keys(documents.list)).toEqual(["schema", "updatedAt", "selectedDeviceId", "devices"]);
    expect(documents.list).toMatchObject({
      schema: "vantorix.launcher.phone-agents.v1",
      updatedAt: "2026-01-02T00:00:00.000Z",
      selectedDeviceId: "b",
    });
    expect(Object.keys(documents.single)).toEqual([
      "id",
      "name",
      "baseUrl",
      "token",
      "relayBaseUrl",
      "relayChannelId",
      "relayToken",
      "enabled",
      "tags",
      "lastSeenAt",
      "lastAuthorizedAt",
    ]);
    expect(documents.single).toMatchObject({ id: "b", baseUrl: "http://192.168.1.4:9527" });
    expect(registryDocuments([], null).single).toEqual({});
  });

  it("saves in place of the entry the form was opened on, else by id, else at the front", () => {
    const list = [device("a"), device("b")];
    expect(upsertDevice(list, device("c")).map((entry) => entry.id)).toEqual(["c", "a", "b"]);
    expect(upsertDevice(list, device("b", { name: "B2" })).map((entry) => entry.name)).toEqual(["Mobrixa 设备", "B2"]);
    expect(upsertDevice(list, device("renamed"), "a").map((entry) => entry.id)).toEqual(["renamed", "b"]);
  });
});

describe("finding the device the user chose again in the files", () => {
  const one = device("twin", { name: "One" });
  const two = device("twin", { name: "Two" });
  const other = device("other");
  it.each([
    ["a lone id: its device, though renamed elsewhere", [other, { ...one, name: "Renamed" }], { id: "twin", place: 0, seen: one }, false, 1],
    ["a lone id gone from the files", [other], { id: "twin", place: 0, seen: one }, false, -1],
    ["a twin: the device of its id that holds what was seen", [one, other, two], { id: "twin", place: 1, seen: two }, true, 2],
    ["a twin whose sibling was removed: it, now first of its id", [other, two], { id: "twin", place: 1, seen: two }, true, 1],
    ["identical twins: the one at the chosen place", [one, { ...one }], { id: "twin", place: 1, seen: one }, true, 1],
    ["a twin seen only by its times changing: still it", [one, { ...two, lastSeenAt: "2026-01-01T00:00:00Z" }], { id: "twin", place: 1, seen: two }, true, 1],
    ["a lone id that the files now repeat: the one that holds what was seen", [two, one], { id: "twin", place: 0, seen: one }, false, 1],
  ])("%s", (_case, files, row, repeated, expected) => {
    expect(findRow(files, row, repeated)).toBe(expected);
  });

  it.each([
    ["a twin changed elsewhere", [one, { ...two, token: "moved" }], { id: "twin", place: 1, seen: two }, true],
    ["a twin gone, its sibling left", [one], { id: "twin", place: 1, seen: two }, true],
    ["a lone id now repeated, neither holding what was seen", [two, { ...two }], { id: "twin", place: 0, seen: one }, false],
  ])("refuses naming the id for %s", (_case, files, row, repeated) => {
    expect(() => findRow(files, row, repeated)).toThrow("「twin」");
  });
});

describe("device ids and addresses", () => {
  it.each([
    ["phone-192.168.1.4-9527", "phone-192-168-1-4-9527"],
    ["  HTTPS://My Phone!!  ", "my-phone"],
    ["--", ""],
  ])("slugifyId(%j) is %j", (text, expected) => {
    expect(slugifyId(text)).toBe(expected);
  });

  it.each([
    ["phone-a", [], "phone-a"],
    ["phone-a", ["phone-a", "phone-a-2"], "phone-a-3"],
    ["***", ["phone-device"], "phone-device-2"],
  ])("uniqueDeviceId(%j, %j) is %j", (wanted, taken, expected) => {
    expect(uniqueDeviceId(wanted, taken)).toBe(expected);
  });

  it.each([
    ["http://192.168.1.4:9527", "phone-192.168.1.4-9527"],
    ["https://phone.example", "phone-phone.example-9527"],
    ["not an address", "phone-device"],
  ])("deviceIdFromAddress(%j) is %j", (address, expected) => {
    expect(deviceIdFromAddress(address)).toBe(expected);
  });

  it.each([
    ["192.168.1.4", "http://192.168.1.4:9527"],
    [" 10.0.0.2:8080 ", "http://10.0.0.2:8080"],
    ["192.168.1", "192.168.1"],
    ["192.168.1.300", "192.168.1.300"],
    ["my-phone.local", "my-phone.local"],
    ["999.1.1.1", "999.1.1.1"],
  ])("completeIpv4Address(%j) is %j", (typed, expected) => {
    expect(completeIpv4Address(typed)).toBe(expected);
  });

  it("draws a new device's id that no listed device has", () => {
    const now = () => 36 ** 3;
    const taken = [device("phone-1000"), device("phone-1000-2")];
    expect(newDeviceDraft(taken, now)).toMatchObject({ id: "phone-1000-3", name: "Mobrixa 设备", enabled: true, tags: [] });
  });
});

describe("validating the form", () => {
  const draft = (fields: Partial<PhoneDevice>) => ({ ...device("x"), ...fields });

  it.each([
    { name: "an address that does not normalise", fields: { baseUrl: " 192.168.1.300 " }, error: "手机地址格式不正确：192.168.1.300" },
    { name: "a blank address", fields: { baseUrl: " " }, error: "请填写 Mobrixa 地址和 Token。" },
    { name: "a blank token", fields: { token: "  " }, error: "请填写 Mobrixa 地址和 Token。" },
  ])("refuses $name", ({ fields, error }) => {
    expect(validateDeviceDraft(draft(fields), [], null)).toEqual({ error });
  });

  it("derives the id from the address and never takes a listed device's id", () => {
    const blankId = draft({ id: " ", baseUrl: "http://192.168.1.4:9527" });
    const first = validateDeviceDraft(blankId, [], null);
    expect(first).toMatchObject({ device: { id: "phone-192-168-1-4-9527" } });
    const listed = [(first as { device: PhoneDevice }).device];
    expect(validateDeviceDraft(blankId, listed, null)).toMatchObject({ device: { id: "phone-192-168-1-4-9527-2" } });
    // A new device typed with a listed id does not overwrite that device.
    expect(validateDeviceDraft(draft({ id: "a" }), [device("a")], null)).toMatchObject({ device: { id: "a-2" } });
  });

  it("keeps the edited device's own id, and treats every other listed id as taken when the id is changed", () => {
    const list = [device("a"), device("b")];
    expect(validateDeviceDraft(draft({ id: "a" }), list, "a")).toMatchObject({ device: { id: "a" } });
    expect(validateDeviceDraft(draft({ id: "b" }), list, "a")).toMatchObject({ device: { id: "b-2" } });
  });

  it("cleans the fields of the saved device", () => {
    const check = validateDeviceDraft(
      draft({ name: "  ", token: " t ", relayBaseUrl: "10.0.0.9", relayChannelId: " c ", relayToken: " r " }),
      [],
      null,
    );
    expect(check).toMatchObject({
      device: { name: "Mobrixa 设备", token: "t", relayBaseUrl: "http://10.0.0.9:9527", relayChannelId: "c", relayToken: "r" },
    });
  });
});

describe("pairing codes", () => {
  it.each([
    {
      name: "a kova link with a bare address",
      code: "kova://pair?b=192.168.1.8&t=tok&n=Pixel",
      expected: { baseUrl: "192.168.1.8", token: "tok", name: "Pixel" },
    },
    {
      name: "a kova link, any case, a repeated key keeping its last value",
      code: "KOVA://PAIR?url=http%3A%2F%2F10.0.0.2&token=a&token=b",
      expected: { baseUrl: "http://10.0.0.2", token: "b" },
    },
    { name: "a kova link without a query", code: "kova://pair", expected: null },
    { name: "plain JSON", code: ' {"baseUrl":"10.0.0.3","token":"t"} ', expected: { baseUrl: "10.0.0.3", token: "t" } },
    { name: "base64url JSON", code: base64Url({ b: "10.0.0.4", t: "t", n: "" }), expected: { baseUrl: "10.0.0.4", token: "t" } },
    { name: "base64url JSON with Chinese text", code: base64Url({ b: "10.0.0.4", t: 5, n: "小米" }), expected: { baseUrl: "10.0.0.4", token: "5", name: "小米" } },
    { name: "base64url JSON without a token", code: base64Url({ b: "10.0.0.4" }), expected: null },
    { name: "neither base64 nor JSON", code: "hello world", expected: null },
    { name: "nothing", code: "   ", expected: null },
  ])("$name", ({ code, expected }) => {
    expect(parsePairingCode(code)).toEqual(expected);
  });
});
