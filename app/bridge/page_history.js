  // Back and forward by the mouse's side buttons and the browser keys.
  (function () {
    function step(back) {
      var nav = window.navigation;
      if (nav && typeof nav.canGoBack === "boolean") {
        if (back ? !nav.canGoBack : !nav.canGoForward) return;
      }
      if (back) history.back();
      else history.forward();
    }
    window.addEventListener("mousedown", function (e) {
      if (e.button === 3 || e.button === 4) e.preventDefault();
    }, true);
    window.addEventListener("mouseup", function (e) {
      if (e.button !== 3 && e.button !== 4) return;
      e.preventDefault();
      e.stopPropagation();
      step(e.button === 3);
    }, true);
    window.addEventListener("keydown", function (e) {
      if (e.defaultPrevented || e.isComposing) return;
      var back = null;
      if (e.key === "BrowserBack") back = true;
      else if (e.key === "BrowserForward") back = false;
      else if (e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey) {
        if (e.key === "ArrowLeft") back = true;
        else if (e.key === "ArrowRight") back = false;
      }
      if (back === null) return;
      e.preventDefault();
      step(back);
    });
  })();
