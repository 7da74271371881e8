// Untyped replies and documents: a plain object (neither null nor an array) is a record.

/** True for an object that is neither null nor an array. */
export function isRecord<T extends object = Record<string, unknown>>(value: unknown): value is T {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The value when it is a record; an empty record otherwise. */
export function recordOf<T extends object = Record<string, unknown>>(value: unknown): T {
  return isRecord<T>(value) ? value : ({} as T);
}
