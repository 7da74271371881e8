import { describe, expect, it } from "vitest";
import {
  classNames,
  firstText,
  formatBytes,
  formatTimestamp,
  maskSecret,
  shortenPortablePath,
  textOr,
  toFlag,
  toNumber,
  toTextList,
} from "../../../data/format";

describe("maskSecret", () => {
  // A hint gives away neither a short secret's end nor its length; only a long provider key keeps its last four.
  it.each([
    ["   ", "未配置"],
    [null, "未配置"],
    ["abc", "***"],
    ["abc123", "***"],
    ["0123456789", "***"],
    [" 0123456789abcdefghijklmnopq ", "***"],
    [12345, "***"],
    ["sk-abcdefghij12", "***"],
    [" sk-abcdefghijklmnopqrstuvwxyz ", `${"*".repeat(25)}wxyz`],
    ["ghp_abcdefghijklmnopqrst1234", `${"*".repeat(24)}1234`],
  ])("%j -> %s", (value, expected) => expect(maskSecret(value)).toBe(expected));
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
    [Number.POSITIVE_INFINITY, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [1048576, "1.0 MB"],
    [3 * 1024 ** 3, "3.0 GB"],
    [2 ** 50, "1024.0 TB"],
  ])("%d -> %s", (value, expected) => expect(formatBytes(value)).toBe(expected));
});

describe("formatTimestamp", () => {
  it.each([null, undefined, "", "not a date"])("%j is 未记录", (value) => {
    expect(formatTimestamp(value as string)).toBe("未记录");
  });

  it("writes local date and time with the 24-hour clock", () => {
    const date = new Date(2026, 0, 5, 21, 4, 9);
    expect(formatTimestamp(date.getTime())).toBe("2026/01/05 21:04:09");
    expect(formatTimestamp(date)).toBe("2026/01/05 21:04:09");
  });

  it.each([
    [2026, 0, 5, 0, 0, 0],
    [2026, 11, 31, 23, 59, 59],
    [1999, 8, 9, 12, 5, 7],
    [2030, 5, 15, 9, 30, 0],
  ])("writes %d-%d-%d %d:%d:%d as the zh-CN locale's 24-hour format does", (...parts) => {
    const date = new Date(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]);
    const locale = new Intl.DateTimeFormat("zh-CN", {
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
      second: "2-digit",
      hourCycle: "h23",
    });
    expect(formatTimestamp(date)).toBe(locale.format(date));
    expect(formatTimestamp(date.toISOString())).toBe(locale.format(date));
  });

  // Years the locale writes with fewer or more digits, or by era: four digits at least, a sign before.
  it.each([
    [5, "0005/03/04 05:06:07"],
    [12345, "12345/03/04 05:06:07"],
    [-44, "-0044/03/04 05:06:07"],
  ])("writes the year %d with four digits at least", (year, expected) => {
    const date = new Date(2000, 2, 4, 5, 6, 7);
    date.setFullYear(year);
    expect(formatTimestamp(date)).toBe(expected);
  });
});

describe("value helpers", () => {
  it("firstText skips blanks and non-texts", () => {
    expect(firstText(5, "  ", null, " x ", "y")).toBe("x");
    expect(firstText(1, {}, [])).toBe("");
  });

  it.each([
    [" a ", "f", "a"],
    ["  ", "f", "f"],
    [3, "f", "f"],
  ])("textOr(%j, %j) -> %j", (value, fallback, expected) => expect(textOr(value, fallback)).toBe(expected));

  it.each([
    [5, 0, 5],
    ["12.5", 0, 12.5],
    ["abc", 7, 7],
    [null, 7, 7],
    [undefined, 7, 7],
    ["", 7, 7],
    ["   ", 7, 7],
    [Number.POSITIVE_INFINITY, 1, 1],
    [true, 0, 1],
  ])("toNumber(%j, %j) -> %j", (value, fallback, expected) => expect(toNumber(value, fallback)).toBe(expected));

  it.each([
    [" Yes ", true],
    ["ON", true],
    ["ok", true],
    ["0", false],
    ["no", false],
    [0, false],
    [1, true],
    [false, false],
    [{}, true],
  ])("toFlag(%j) -> %j", (value, expected) => expect(toFlag(value)).toBe(expected));

  it("toTextList keeps trimmed texts only", () => {
    expect(toTextList([" a ", 1, "", "  ", null, "b"])).toEqual(["a", "b"]);
    expect(toTextList("a")).toEqual([]);
  });

  it("classNames joins truthy values", () => {
    expect(classNames("a", false, null, "b", 0, undefined, "c")).toBe("a b c");
  });
});

describe("shortenPortablePath", () => {
  it.each([
    ["D:\\Apps\\VantorixFiles\\data\\x.json", "…\\VantorixFiles\\data\\x.json"],
    ["D:\\My Apps\\VantorixFiles", "…\\VantorixFiles"],
    ["D:\\Apps\\Vantorix\\VantorixFiles\\data", "D:\\Apps\\Vantorix\\VantorixFiles\\data"],
    ["D:/Apps/VantorixFiles/data", "…/VantorixFiles/data"],
    ["D:/Apps/Vantorix/VantorixFiles/data", "D:/Apps/Vantorix/VantorixFiles/data"],
    ["base C:\\A\\VantorixFiles; D:\\B\\VantorixFiles", "base …\\VantorixFiles; …\\VantorixFiles"],
    ["/opt/VantorixFiles/skills", "…/VantorixFiles/skills"],
    ["/My Apps/VantorixFiles/data", "…/VantorixFiles/data"],
    ["path=/srv/VantorixFiles/a", "path=…/VantorixFiles/a"],
    ["/usr/bin ok /x/VantorixFiles", "/usr/bin ok …/VantorixFiles"],
    // Deeper folders stay whole, as the drive forms do.
    ["/opt/vantorix/VantorixFiles/skills", "/opt/vantorix/VantorixFiles/skills"],
    ["/home/Jo Smith/VantorixFiles", "/home/Jo Smith/VantorixFiles"],
    ["/srv/a/b/c/VantorixFiles/x", "/srv/a/b/c/VantorixFiles/x"],
    ["relative/dir/VantorixFiles", "relative/dir/VantorixFiles"],
    [null, ""],
  ])("%j -> %j", (value, expected) => expect(shortenPortablePath(value)).toBe(expected));
});
