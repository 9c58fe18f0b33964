// Runs in the real page before its own module (the window tests and the window benchmark add it):
// it wraps the bridge's receiver to note each status of library 901 as it arrives, notes when the
// MY COLLECTION tab shows after a click and when the page is ready for the test's next keys, and
// reports through the support log, the one file a page writes, as lines of level "WINDOW TEST"
// holding JSON with a `kind`.
(() => {
  const report = (value) => window.webkit.messageHandlers.valdrin.postMessage(JSON.stringify(
      {id: null, cmd: "log_message", args: {level: "WINDOW TEST", message: JSON.stringify(value)}}));
  const collectionTab = () =>
      [...document.querySelectorAll("[role=tab]")].find((tab) => tab.textContent.includes("MY COLLECTION"));
  const seen = {stages: [], times: [], clickAt: null, collectionAt: null, installedAt: null};
  document.addEventListener("mousedown", () => {
    if (seen.stages.length > 1 && seen.clickAt === null) seen.clickAt = Date.now();
  }, true);
  new MutationObserver(() => {
    const tab = collectionTab();
    if (seen.clickAt === null || seen.collectionAt !== null || tab?.getAttribute("aria-selected") !== "true") return;
    seen.collectionAt = -1;
    requestAnimationFrame(() => {
      seen.collectionAt = Date.now();
      report({kind: "collection", clickAt: seen.clickAt, collectionAt: seen.collectionAt});
    });
  }).observe(document, {subtree: true, attributes: true, attributeFilter: ["aria-selected"]});
  // Each place where the test's keys or clicks would land, reported once as the page gets there,
  // so that the test waits on the page rather than for a while.
  const steps = [
    ["licence", () => document.hasFocus() && document.activeElement?.id === "eula-heading"],
    ["sign-in", () => document.hasFocus() && document.activeElement?.getAttribute("name") === "username"],
    ["rows", () => document.querySelector('tr[data-prod-num="901"] .add-button') !== null],
  ];
  const watchSteps = setInterval(() => {
    while (steps.length > 0 && steps[0][1]()) report({kind: steps.shift()[0], at: Date.now()});
    if (steps.length === 0) clearInterval(watchSteps);
  }, 20);
  let receiver;
  Object.defineProperty(window, "__valdrin", {configurable: true, get: () => receiver, set(value) {
    const emit = value.emit;
    value.emit = (event, payload) => {
      emit(event, payload);
      if (event !== "download://library-status" || payload.prodNum !== 901) return;
      if (seen.stages[seen.stages.length - 1] !== payload.status) {
        seen.stages.push(payload.status);
        seen.times.push(Date.now());
      }
      if (payload.status === "DOWNLOADING" && seen.stages.length === 2) {
        const box = collectionTab().getBoundingClientRect();
        report({kind: "downloading", at: Date.now(), tab: [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)]});
      }
      if (payload.status === "INSTALLED" && seen.installedAt === null) {
        seen.installedAt = Date.now();
        report({kind: "installed", stages: seen.stages, times: seen.times, installedAt: seen.installedAt});
      }
    };
    receiver = value;
  }});
})();
