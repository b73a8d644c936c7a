// Two-handle range slider. Each handle's value (a percentage) is kept in the
// hidden input its aria-controls names; every move fires "moved.zf.slider" on
// the slider element.
function initRangeSlider(slider) {
  var handles = slider.querySelectorAll("[data-slider-handle]");
  var fill = slider.querySelector("[data-slider-fill]");
  var inputs = [document.getElementById(handles[0].getAttribute("aria-controls")),
                document.getElementById(handles[1].getAttribute("aria-controls"))];
  // The handles never meet: a zero-width range would mean an infinite zoom.
  var MIN_GAP = 0.5;
  var values = [Number(slider.dataset.initialStart || 0), Number(slider.dataset.initialEnd || 100)];
  var pending = false;

  function clamp(which, value) {
    if (which === 0) {
      return Math.max(0, Math.min(value, values[1] - MIN_GAP));
    }
    return Math.min(100, Math.max(value, values[0] + MIN_GAP));
  }

  function show() {
    for (var i = 0; i < 2; i++) {
      handles[i].style.left = values[i] + "%";
      handles[i].setAttribute("aria-valuenow", values[i].toFixed(1));
      handles[i].setAttribute("aria-valuemin", "0");
      handles[i].setAttribute("aria-valuemax", "100");
      inputs[i].value = values[i];
    }
    fill.style.left = values[0] + "%";
    fill.style.width = (values[1] - values[0]) + "%";
  }

  function announce() {
    // One event per animation frame at most: a drag moves many times per frame.
    if (pending) {
      return;
    }
    pending = true;
    requestAnimationFrame(function () {
      pending = false;
      slider.dispatchEvent(new CustomEvent("moved.zf.slider", { bubbles: true }));
    });
  }

  function setValue(which, value) {
    values[which] = clamp(which, value);
    show();
    announce();
  }

  function percentAt(clientX) {
    var rect = slider.getBoundingClientRect();
    return rect.width > 0 ? (clientX - rect.left) / rect.width * 100 : 0;
  }

  // -1: no drag. UNDECIDED: the press hit two handles lying on top of each
  // other; the first move picks the one that can go that way.
  var UNDECIDED = 2;
  var dragging = -1;
  var pressedAt = 0;
  function beginDrag(which) {
    dragging = which;
    handles[which].classList.add("is-dragging");
    handles[which].focus();
  }
  slider.addEventListener("pointerdown", function (event) {
    var at = percentAt(event.clientX);
    var which = Array.prototype.indexOf.call(handles, event.target);
    var handlePercent = handles[0].offsetWidth / Math.max(1, slider.offsetWidth) * 100;
    slider.setPointerCapture(event.pointerId);
    event.preventDefault();
    if (which >= 0 && values[1] - values[0] < handlePercent) {
      dragging = UNDECIDED;
      pressedAt = at;
      return;
    }
    if (which < 0) {
      // A press on the bar moves the nearer handle there.
      which = Math.abs(at - values[0]) <= Math.abs(at - values[1]) ? 0 : 1;
      setValue(which, at);
    }
    beginDrag(which);
  });
  slider.addEventListener("pointermove", function (event) {
    var at = percentAt(event.clientX);
    if (dragging === UNDECIDED) {
      if (at === pressedAt) {
        return;
      }
      beginDrag(at < pressedAt ? 0 : 1);
    }
    if (dragging >= 0) {
      setValue(dragging, at);
    }
  });
  var stop = function () {
    if (dragging >= 0 && dragging !== UNDECIDED) {
      handles[dragging].classList.remove("is-dragging");
    }
    dragging = -1;
  };
  slider.addEventListener("pointerup", stop);
  slider.addEventListener("pointercancel", stop);

  for (var i = 0; i < 2; i++) {
    (function (which) {
      handles[which].addEventListener("keydown", function (event) {
        var step = event.shiftKey ? 10 : 1;
        var target = null;
        if (event.key === "ArrowLeft" || event.key === "ArrowDown") target = values[which] - step;
        if (event.key === "ArrowRight" || event.key === "ArrowUp") target = values[which] + step;
        if (event.key === "Home") target = 0;
        if (event.key === "End") target = 100;
        if (target !== null) {
          setValue(which, target);
          event.preventDefault();
        }
      });
    })(i);
  }
  show();
}

// Zooms and shifts the timelines to the slider's range; the headings move the
// other way, so they stay at the left edge of what is shown.
function zoomTimelines() {
  var start = parseFloat(document.getElementById("timelineStartPercentage").value);
  var end = parseFloat(document.getElementById("timelineEndPercentage").value);
  var span = (end - start) / 100;
  if (!(span > 0)) {
    return;
  }
  var view = document.getElementById("timelineView");
  var width = 100 / span;
  var left = -start / span;
  view.style.width = width + "%";
  view.style.left = left + "%";
  var headlines = document.getElementsByClassName("timeline-headline");
  for (var i = 0; i < headlines.length; i++) {
    headlines[i].style.left = (-(left / width) * 100) + "%";
  }
}

function ready() {
  var slider = document.getElementById("timelineSlider");
  initRangeSlider(slider);
  slider.addEventListener("moved.zf.slider", zoomTimelines);
  // A row of a summary table opens the graph it links to, also when the
  // address already names it (no hashchange then).
  document.addEventListener("click", function (event) {
    var link = event.target.closest ? event.target.closest("a[href^='#']") : null;
    var target = link ? document.getElementById(link.getAttribute("href").substring(1)) : null;
    if (target && target.tagName === "DETAILS") {
      target.open = true;
    }
  });
  openLinkedBlock();
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", ready);
} else {
  ready();
}
