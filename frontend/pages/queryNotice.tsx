// What a page shows while its bridge data is being read, or after reading it failed.
import type { ReactNode } from "react";
import { InlineState } from "../ui";
import type { CachedQuery } from "../ui/cachedQuery";

/** The reading or failed state of a page's query; null once the query has settled without an error. */
export function queryNotice(query: Pick<CachedQuery<unknown>, "loading" | "error">, reading: string, failed: string): ReactNode {
  if (query.loading) return <InlineState tone="neutral" title={reading} />;
  if (query.error) return <InlineState tone="danger" title={failed} description={query.error} />;
  return null;
}
