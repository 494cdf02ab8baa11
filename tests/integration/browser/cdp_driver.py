#!/usr/bin/python3
"""Drives headless Chromium over its DevTools protocol against a running
service and prints what it saw as one JSON object; the C++ test judges it.

usage: cdp_driver.py SCENARIO API_PORT PROFILE_DIR
  login       the login page, the session cookie, the phone page, and every
              way a session ends
  grouporder  the group-order script on the phone listener's page
Exit status 3: the browser could not be started (the test skips)."""
import json
import os
import subprocess
import sys
import time
import urllib.request

import websocket

BROWSER_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-first-run",
                 "--remote-debugging-port=0", "--window-size=800,600"]
PHONE_UA = ("Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 "
            "(KHTML, like Gecko) Mobile/15E148")


class Browser:
    def __init__(self, profile):
        self.proc = subprocess.Popen(["chromium"] + BROWSER_FLAGS + ["--user-data-dir=" + profile, "about:blank"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.time() + 30
        while not os.path.exists(port_file):
            if time.time() > deadline or self.proc.poll() is not None:
                self.close()
                raise RuntimeError("chromium did not start")
            time.sleep(0.1)
        time.sleep(0.2)
        port = open(port_file).read().split()[0]
        pages = []
        while not pages and time.time() < deadline:
            with urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port, timeout=5) as r:
                pages = [t for t in json.load(r) if t.get("type") == "page"]
            time.sleep(0.1)
        self.ws = websocket.create_connection(pages[0]["webSocketDebuggerUrl"], timeout=30)
        self.next_id = 0

    def send(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})

    def eval(self, expr):
        r = self.send("Runtime.evaluate", expression=expr, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError("%s: %s" % (expr, r["exceptionDetails"]))
        return r["result"].get("value")

    def goto(self, url):
        self.send("Page.navigate", url=url)
        self.wait_for("document.readyState === 'complete' && location.href === %s" % json.dumps(url))

    def wait_for(self, expr, limit=15):
        deadline = time.time() + limit
        while time.time() < deadline:
            try:
                if self.eval(expr):
                    return True
            except RuntimeError:
                pass  # the page is between documents
            time.sleep(0.05)
        return False

    def mouse(self, kind, x, y, buttons=1):
        self.send("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", buttons=buttons, clickCount=1)

    def key(self, key, code, keycode):
        for kind in ("rawKeyDown", "keyUp"):
            self.send("Input.dispatchKeyEvent", type=kind, key=key, code=code, windowsVirtualKeyCode=keycode)

    def close(self):
        try:
            self.proc.kill()
            self.proc.wait(10)
        except Exception:
            pass


def luci_post(port, path, body):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=json.dumps(body).encode(),
                                 headers={"X-LuCI-Request": "1", "Origin": "http://127.0.0.1:%d" % port,
                                          "Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status


def status_with(port, token):
    req = urllib.request.Request("http://127.0.0.1:%d/api/status" % port, headers={"Authorization": token})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def login_through_page(b, port, user, password):
    base = "http://127.0.0.1:%d" % port
    b.goto(base + "/mobile-login")
    b.eval("document.getElementById('username').value = %s" % json.dumps("  " + user + " "))
    b.eval("document.getElementById('password').value = %s" % json.dumps(password))
    b.eval("document.getElementById('login-button').click()")
    b.wait_for("location.pathname === '/' && document.readyState === 'complete'")
    return b.eval("localStorage.getItem('tp_mobile_token') || ''")


def scenario_login(b, port):
    base = "http://127.0.0.1:%d" % port
    seen = {}
    b.goto(base + "/mobile-login?disabled=1")
    seen["disabled_notice"] = b.eval("!!document.getElementById('disabled-notice') && !document.querySelector('form')")
    b.goto(base + "/mobile-login")
    b.eval("document.getElementById('login-button').click()")
    seen["empty_fields_error"] = b.eval("document.getElementById('error-box').textContent")
    luci_post(port, "/api/mobile/enable", {"username": "owner", "password": "pw1"})
    b.eval("document.getElementById('username').value = 'owner'")
    b.eval("document.getElementById('password').value = 'wrong'")
    b.eval("document.getElementById('login-button').click()")
    b.wait_for("document.getElementById('error-box').textContent !== '请输入用户名和密码'")
    seen["wrong_password_error"] = b.eval("document.getElementById('error-box').textContent")

    b.send("Network.enable")
    b.send("Network.setUserAgentOverride", userAgent=PHONE_UA)
    token = login_through_page(b, port, "owner", "pw1")
    seen["stored_token_length"] = len(token)
    cookies = [c for c in b.send("Network.getAllCookies")["cookies"] if c["name"] == "tp_token"]
    seen["cookie"] = cookies[0] if cookies else None
    seen["cookie_matches_token"] = bool(cookies) and cookies[0]["value"] == token
    seen["phone_page"] = b.eval("document.getElementById('mobile') ? document.body.textContent : ''")
    seen["token_valid"] = status_with(port, token)

    b.eval("fetch('/api/mobile/logout', {method: 'POST'}).then(r => r.status)")
    seen["after_logout"] = status_with(port, token)

    token = login_through_page(b, port, "owner", "pw1")
    luci_post(port, "/api/mobile/disable", {})
    seen["after_disable"] = status_with(port, token)

    luci_post(port, "/api/mobile/enable", {"username": "owner", "password": "pw1"})
    token = login_through_page(b, port, "owner", "pw1")
    seen["before_change"] = status_with(port, token)
    seen["change_status"] = b.eval(
        "fetch('/api/mobile/change-password', {method: 'POST', headers: {'Content-Type': 'application/json'},"
        " body: JSON.stringify({old_password: 'pw1', new_password: 'pw2'})}).then(r => r.status)")
    seen["after_change"] = status_with(port, token)
    return seen


GROUP_PAGE_SETUP = """
(() => {
  document.body.innerHTML = '<div id="rows">' + [11, 12, 13].map(id =>
    '<div data-group-id="' + id + '" style="height:60px;border:1px solid #888">' +
    '<span class="korb-group-drag" tabindex="0" style="display:inline-block;width:40px;height:40px">≡</span>' +
    id + '</div>').join('') + '</div>';
  window.calls = [];
  window.busy = false;
  const c = document.getElementById('rows');
  const opts = {onMove: (s, t, a) => calls.push(['move', s, t, a]), onStep: (id, d) => calls.push(['step', id, d]),
                isBusy: () => busy};
  KorbGroupOrder.bind(c, opts);
  KorbGroupOrder.bind(c, opts);
  return !!c._korbGroupOrderBound;
})()
"""


def handle_center(b, index):
    return b.eval("(() => { const r = document.querySelectorAll('.korb-group-drag')[%d].getBoundingClientRect();"
                  " return [r.left + r.width / 2, r.top + r.height / 2]; })()" % index)


def scenario_grouporder(b, port):
    seen = {}
    b.goto("http://127.0.0.1:%d/" % (port + 1))
    b.eval("new Promise((ok, bad) => { const s = document.createElement('script');"
           " s.src = '/luci-static/resources/razizizeru/group-order.js'; s.onload = () => ok(true);"
           " s.onerror = bad; document.head.appendChild(s); })")
    seen["bound"] = b.eval(GROUP_PAGE_SETUP)
    seen["move"] = b.eval("[KorbGroupOrder.move([1,2,3,4], 1, 3, true), KorbGroupOrder.move([1,2,3,4], 4, 1, false),"
                          " KorbGroupOrder.move([1,2,3], 9, 1, false), KorbGroupOrder.move([1,2,3], 2, 2, true)]")
    seen["move_copies"] = b.eval("(() => { const a = [1,2,3]; const r = KorbGroupOrder.move(a, 9, 1); "
                                 "return r !== a && a.join() === '1,2,3'; })()")

    def calls():
        return b.eval("calls.splice(0)")

    x, y = handle_center(b, 0)
    # 4 px and back: never a drag.
    b.mouse("mousePressed", x, y)
    b.mouse("mouseMoved", x, y + 4)
    b.mouse("mouseReleased", x, y + 4, 0)
    seen["four_px"] = calls()
    # Past 5 px and down onto the lower half of the third row.
    b.mouse("mousePressed", x, y)
    for dy in (6, 40, 80, 140):
        b.mouse("mouseMoved", x, y + dy)
    seen["classes_during_drag"] = b.eval(
        "[...document.querySelectorAll('[data-group-id]')].map(r => r.className)")
    b.mouse("mouseReleased", x, y + 140, 0)
    seen["drag"] = calls()
    seen["classes_after_drag"] = b.eval("[...document.querySelectorAll('[data-group-id]')].map(r => r.className)")
    # Escape during a drag: nothing is called and every mark is gone.
    b.mouse("mousePressed", x, y)
    b.mouse("mouseMoved", x, y + 70)
    b.key("Escape", "Escape", 27)
    b.mouse("mouseReleased", x, y + 70, 0)
    seen["escape"] = calls()
    seen["classes_after_escape"] = b.eval("[...document.querySelectorAll('[data-group-id]')].map(r => r.className)")
    # Released over the dragged row itself: nothing.
    b.mouse("mousePressed", x, y)
    b.mouse("mouseMoved", x + 50, y + 8)
    b.mouse("mouseReleased", x + 50, y + 8, 0)
    seen["own_row"] = calls()
    # Keyboard steps on a focused handle, and none while busy.
    b.eval("document.querySelectorAll('.korb-group-drag')[1].focus()")
    b.key("ArrowUp", "ArrowUp", 38)
    b.key("ArrowDown", "ArrowDown", 40)
    b.key("Enter", "Enter", 13)
    b.eval("busy = true")
    b.key("ArrowDown", "ArrowDown", 40)
    seen["keys"] = calls()
    return seen


def main():
    scenario, port, profile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    try:
        b = Browser(profile)
    except Exception as e:  # noqa: BLE001 - any failure to start means skip
        print(json.dumps({"skip": str(e)}))
        return 3
    try:
        seen = {"login": scenario_login, "grouporder": scenario_grouporder}[scenario](b, port)
        print(json.dumps(seen, ensure_ascii=False))
        return 0
    finally:
        b.close()


if __name__ == "__main__":
    sys.exit(main())
