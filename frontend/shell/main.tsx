// Entry of the page: mounts the root view into the entry document's "root" element.
//
// The start is kept in short tasks: this module brings only React, so the rest of the page's script
// is evaluated in a task of its own once it has loaded, and the first render runs as a transition,
// which React renders in slices that yield to the browser between them.
import { StrictMode, startTransition } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";

const container = document.getElementById("root");
if (container) {
  const root = createRoot(container);
  void import("./AppRoot").then(({ AppRoot }) => {
    startTransition(() => {
      root.render(
        <StrictMode>
          <AppRoot />
        </StrictMode>,
      );
    });
  });
}
