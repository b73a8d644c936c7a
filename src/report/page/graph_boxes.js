// Tries the standard call first, then the prefixed variants of other engines.
function requestFullScreen(element) {
  var request = element.requestFullscreen || element.webkitRequestFullscreen ||
      element.webkitRequestFullScreen || element.mozRequestFullScreen || element.msRequestFullscreen;
  if (!request) {
    return Promise.reject(new Error("full screen is not supported"));
  }
  try {
    return Promise.resolve(request.call(element));
  } catch (e) {
    return Promise.reject(e);
  }
}

function fullScreen(id) {
  var element = document.getElementById(id);
  if (!element) {
    return;
  }
  var previousHeight = element.style.height;
  element.style.height = "100%";
  var restore = function () { element.style.height = previousHeight; };
  requestFullScreen(element).then(restore, restore);
}

// Pins each timeline box to the height it has (its graph's, capped by the
// stylesheet), so zooming in (which makes its graph taller) scrolls inside
// the box instead of growing the page; dragging its corner still resizes it.
function loaded() {
  var containers = document.getElementsByClassName("svg-container");
  for (var i = 0; i < containers.length; i++) {
    if (containers[i].dataset.pinned) {
      continue;
    }
    containers[i].style.height = containers[i].offsetHeight + "px";
    containers[i].style.maxHeight = "none";
    containers[i].dataset.pinned = "1";
  }
}

// A link to a graph block opens it (blocks start closed).
function openLinkedBlock() {
  var target = location.hash ? document.getElementById(location.hash.substring(1)) : null;
  if (target && target.tagName === "DETAILS") {
    target.open = true;
  }
}
window.addEventListener("hashchange", openLinkedBlock);

window.addEventListener("load", function () {
  loaded();
  setTimeout(loaded, 1000);
});
