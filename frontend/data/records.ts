// Untyped replies and documents: a plain object (neither null nor an array) is a record.

/** True for an object that is neither null nor an array. */
export function isRecord<T extends object = Record<string, unknown>>(value: unknown): value is T {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The value when it is a record; an empty record otherwise. */
export function recordOf<T extends object = Record<string, unknown>>(value: unknown): T {
  return isRecord<T>(value) ? value : ({} as T);
}

/** A value JSON leaves out of an object and writes as null in an array. */
const textless = (value: unknown) => value === undefined || typeof value === "function" || typeof value === "symbol";

/** An array, or an object of no class of its own that does not serialise itself. */
function isPlainJson(value: unknown): value is Record<string, unknown> | unknown[] {
  if (typeof value !== "object" || value === null) return false;
  if (Array.isArray(value)) return true;
  const prototype = Object.getPrototypeOf(value);
  return (prototype === Object.prototype || prototype === null) && typeof (value as { toJSON?: unknown }).toJSON !== "function";
}

/**
 * Whether two values have the same JSON text (`JSON.stringify`, key order included), without writing
 * the text of what they share: an object both hold is the same text, and the first difference ends
 * the comparison.
 */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (!isPlainJson(a) || !isPlainJson(b)) return JSON.stringify(a) === JSON.stringify(b);
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    for (let index = 0; index < a.length; index += 1) {
      const [x, y] = [a[index], b[index]];
      if (!sameJson(textless(x) ? null : x, textless(y) ? null : y)) return false;
    }
    return true;
  }
  const keys = Object.keys(a).filter((key) => !textless(a[key]));
  const others = Object.keys(b).filter((key) => !textless(b[key]));
  if (keys.length !== others.length) return false;
  for (let index = 0; index < keys.length; index += 1) {
    if (keys[index] !== others[index] || !sameJson(a[keys[index]], b[keys[index]])) return false;
  }
  return true;
}
