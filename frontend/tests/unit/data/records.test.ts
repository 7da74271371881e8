import { describe, expect, it } from "vitest";
import { sameJson } from "../../../data/records";

describe("sameJson", () => {
  const shared = { id: "s", deviceIds: ["a", "b"] };
  // Each pair is judged as its JSON texts would be: key order, members JSON leaves out, null for
  // what it cannot write, and objects that write themselves.
  it.each<[string, unknown, unknown]>([
    ["the same object", shared, shared],
    ["equal records in another key order", { a: 1, b: 2 }, { b: 2, a: 1 }],
    ["a member left undefined and one absent", { a: 1, b: undefined }, { a: 1 }],
    ["a function member and none", { a: 1, f: () => 1 }, { a: 1 }],
    ["undefined and null in an array", [undefined, 1], [null, 1]],
    ["NaN and null", [Number.NaN], [null]],
    ["-0 and 0", { n: -0 }, { n: 0 }],
    ["a shared entry beside a changed one", { list: [shared, { id: "t" }] }, { list: [shared, { id: "u" }] }],
    ["lists of another length", { list: [1, 2] }, { list: [1, 2, 3] }],
    ["an array and a record of its indexes", [1], { 0: 1 }],
    ["a date and its text", { at: new Date(0) }, { at: "1970-01-01T00:00:00.000Z" }],
    ["a text and a number", { a: "1" }, { a: 1 }],
    ["a record of no prototype", Object.assign(Object.create(null), { a: 1 }), { a: 1 }],
  ])("%s", (_case, a, b) => {
    expect(sameJson(a, b)).toBe(JSON.stringify(a) === JSON.stringify(b));
    expect(sameJson(b, a)).toBe(JSON.stringify(a) === JSON.stringify(b));
  });
});
