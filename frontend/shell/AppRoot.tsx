// The root view: the frame around the routed page, the download overlay beside it, and the routing
// between the store's route and the location hash.
import { useEffect, useState } from "react";
import { appStore } from "../data/store";
import { AppShell } from "./AppShell";
import { DownloadOverlay } from "./DownloadOverlay";
import { installDragAreas } from "./dragAreas";
import { RoutedPage } from "./RoutedPage";
import { documentTitleFor, hashSegment, routeFromHash } from "./routes";

/** Keeps the route and the hash in step: the hash decides the first page, the route decides after that. */
export function useHashRouting() {
  const route = appStore((state) => state.route);
  const navigate = appStore((state) => state.navigate);
  const [ready, setReady] = useState(false);

  useEffect(() => {
    navigate(routeFromHash());
    setReady(true);
    const onHashChange = () => navigate(routeFromHash());
    window.addEventListener("hashchange", onHashChange);
    return () => window.removeEventListener("hashchange", onHashChange);
  }, [navigate]);

  useEffect(() => {
    if (!ready) return;
    if (hashSegment(window.location.hash) !== route) {
      window.history.replaceState(window.history.state, "", `#/${route}`);
    }
    document.title = documentTitleFor(route);
  }, [ready, route]);
}

export function AppRoot() {
  useHashRouting();
  useEffect(() => installDragAreas(), []);
  return (
    <>
      <AppShell>
        <RoutedPage />
      </AppShell>
      <DownloadOverlay />
    </>
  );
}
