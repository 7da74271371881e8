// What the page benchmarks share: the range of a median over rounds.

/**
 * The range in which the median lies with 95 % confidence: the k-th smallest and k-th largest of
 * the sorted rounds; null below six rounds.
 * @param {number[]} sorted
 * @returns {[number, number] | null}
 */
export function medianRange(sorted) {
  const n = sorted.length;
  if (n < 6) return null;
  let k = 0;
  let tail = 0;
  let choose = 1;
  for (let i = 0; i <= n; i += 1) {
    if (i > 0) choose = (choose * (n - i + 1)) / i;
    if (tail + choose / 2 ** n > 0.025) break;
    tail += choose / 2 ** n;
    k = i + 1;
  }
  if (k === 0) return null;
  return [sorted[k - 1], sorted[n - k]];
}
