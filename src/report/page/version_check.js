// Only present when a package index address is configured.
(function () {
  var settings = document.currentScript.dataset;
  async function checkLatestVersion() {
    try {
      var response = await fetch(settings.url, { cache: "no-store" });
      if (!response.ok) {
        return;
      }
      var latest = (await response.json()).info.version;
      if (typeof latest === "string" && latest !== settings.version) {
        // textContent, not markup: the answer comes from the network.
        document.getElementById("latestVanteloVersion").textContent =
            "(Out-of-date; latest version is " + latest + ")";
      }
    } catch (e) {
      // Offline or no answer: the page simply shows no notice.
    }
  }
  window.addEventListener("load", checkLatestVersion);
})();
