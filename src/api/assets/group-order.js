/* Drag-and-keyboard reordering of device-group rows. The page owns the data
 * and the requests: this script only reports what the user asked for through
 * the callbacks given to bind(). */
(function (global) {
  'use strict';

  var START_DISTANCE = 5; // px a pointer must travel before a press becomes a drag
  var EDGE = 70; // px from the window's top or bottom that scroll while dragging
  var SCROLL_STEP = 18;

  function move(ids, source, target, after) {
    var list = Array.prototype.slice.call(ids);
    if (source === target) return list;
    var from = list.indexOf(source);
    if (from < 0 || list.indexOf(target) < 0) return list;
    list.splice(from, 1);
    var at = list.indexOf(target);
    list.splice(after ? at + 1 : at, 0, source);
    return list;
  }

  function closest(el, selector) {
    return el && el.closest ? el.closest(selector) : null;
  }

  function bind(container, options) {
    if (!container || container._korbGroupOrderBound) return;
    container._korbGroupOrderBound = true;
    var opts = options || {};
    var drag = null;

    function busy() {
      return typeof opts.isBusy === 'function' && !!opts.isBusy();
    }
    function rowOf(el) {
      var row = closest(el, '[data-group-id]');
      return row && container.contains(row) ? row : null;
    }
    function handleOf(el) {
      var handle = closest(el, '.korb-group-drag');
      return handle && container.contains(handle) ? handle : null;
    }
    function idOf(row) {
      return Number(row.getAttribute('data-group-id'));
    }
    function unmark(row) {
      if (row) row.classList.remove('korb-group-before', 'korb-group-after');
    }

    function finish(commit) {
      if (!drag) return;
      var d = drag;
      unmark(d.target);
      drag = null;
      d.row.classList.remove('korb-group-dragging');
      try {
        if (d.handle.hasPointerCapture && d.handle.hasPointerCapture(d.pointerId)) {
          d.handle.releasePointerCapture(d.pointerId);
        }
      } catch (e) { /* the pointer is already gone */ }
      if (commit && d.started && d.target && typeof opts.onMove === 'function') {
        opts.onMove(idOf(d.row), idOf(d.target), d.after);
      }
    }

    container.addEventListener('pointerdown', function (ev) {
      var handle = handleOf(ev.target);
      if (!handle || ev.button !== 0 || ev.isPrimary === false || busy()) return;
      var row = rowOf(handle);
      if (!row) return;
      finish(false);
      ev.preventDefault();
      try {
        handle.focus({ preventScroll: true });
      } catch (e) {
        handle.focus();
      }
      try {
        handle.setPointerCapture(ev.pointerId);
      } catch (e) { /* capture is a convenience, the drag works without it */ }
      drag = {
        handle: handle, row: row, pointerId: ev.pointerId, startY: ev.clientY,
        started: false, target: null, after: false
      };
    });

    container.addEventListener('pointermove', function (ev) {
      if (!drag || ev.pointerId !== drag.pointerId) return;
      if (!drag.started && Math.abs(ev.clientY - drag.startY) < START_DISTANCE) return;
      ev.preventDefault();
      drag.started = true;
      drag.row.classList.add('korb-group-dragging');
      unmark(drag.target);
      var target = rowOf(document.elementFromPoint(ev.clientX, ev.clientY));
      if (target === drag.row) target = null;
      drag.target = target;
      if (target) {
        var box = target.getBoundingClientRect();
        drag.after = ev.clientY > box.top + box.height / 2;
        target.classList.add(drag.after ? 'korb-group-after' : 'korb-group-before');
      }
      if (ev.clientY < EDGE) {
        global.scrollBy(0, -SCROLL_STEP);
      } else if (ev.clientY > global.innerHeight - EDGE) {
        global.scrollBy(0, SCROLL_STEP);
      }
    }, { passive: false });

    container.addEventListener('pointerup', function (ev) {
      if (drag && ev.pointerId === drag.pointerId) finish(true);
    });
    container.addEventListener('pointercancel', function (ev) {
      if (drag && ev.pointerId === drag.pointerId) finish(false);
    });
    container.addEventListener('lostpointercapture', function (ev) {
      if (drag && ev.pointerId === drag.pointerId) finish(false);
    });
    global.addEventListener('blur', function () {
      finish(false);
    });

    container.addEventListener('keydown', function (ev) {
      if (ev.key === 'Escape') {
        finish(false);
        return;
      }
      if (ev.key !== 'ArrowUp' && ev.key !== 'ArrowDown') return;
      var handle = handleOf(ev.target);
      if (!handle || busy()) return;
      var row = rowOf(handle);
      if (!row) return;
      ev.preventDefault();
      if (typeof opts.onStep === 'function') opts.onStep(idOf(row), ev.key === 'ArrowUp' ? -1 : 1);
    });
  }

  global.KorbGroupOrder = { move: move, bind: bind };
})(window);
