// The one hook with which pages load their bridge data: a loader, a loading flag, an error text,
// and a cache per key that lets a page reopened within its freshness window skip the load.
import { useCallback, useEffect, useState, type DependencyList } from "react";
import { errorText } from "../data/notifications";

interface CacheEntry {
  data: unknown;
  at: number;
}

/** Last good result per cache key, for as long as the page is loaded. */
export const queryCache = new Map<string, CacheEntry>();

export interface CachedQueryOptions {
  cacheKey?: string;
  ttlMs?: number;
}

export interface CachedQuery<T> {
  data: T | null;
  loading: boolean;
  error: string | null;
  refresh: () => void;
}

export function useCachedQuery<T>(
  loader: () => Promise<T>,
  deps: DependencyList,
  options: CachedQueryOptions = {},
): CachedQuery<T> {
  const { cacheKey, ttlMs = 8000 } = options;
  const entry = cacheKey !== undefined ? queryCache.get(cacheKey) : undefined;
  const fresh = entry !== undefined && Date.now() - entry.at < ttlMs;

  const [data, setData] = useState<T | null>(() => (entry ? (entry.data as T) : null));
  const [loading, setLoading] = useState(() => entry === undefined);
  const [error, setError] = useState<string | null>(null);
  const [refreshCount, setRefreshCount] = useState(0);

  useEffect(() => {
    if (cacheKey !== undefined && fresh && refreshCount === 0) {
      setLoading(false);
      return;
    }
    // Cleared when this step runs again or the view goes away: the load is then superseded.
    let current = true;
    if (entry === undefined) setLoading(true);
    setError(null);
    loader().then(
      (result) => {
        if (!current) return;
        setData(result);
        if (cacheKey !== undefined) queryCache.set(cacheKey, { data: result, at: Date.now() });
        setLoading(false);
      },
      (failure) => {
        if (!current) return;
        setError(errorText(failure));
        setLoading(false);
      },
    );
    return () => {
      current = false;
    };
    // The page's dependencies and the refresh counter drive the load, nothing else.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, refreshCount]);

  const refresh = useCallback(() => setRefreshCount((count) => count + 1), []);
  return { data, loading, error, refresh };
}
