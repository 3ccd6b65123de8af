#!/usr/bin/python3
"""The desktop window under Xvfb in a private session bus: run by CTest through run_window_test as
   xvfb-run -a -s "-screen 0 1280x775x24 -fbdir FB" dbus-run-session -- window_test.py QUOR FB
The fixture page (QUOR_DIST) reports what it sees by creating projects through the service;
commands reach it through cmd.txt. The outside is faked only where the machine has nothing: an
xdg-open first on PATH that records its arguments."""

import ctypes
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zlib

QUOR, FB = os.path.abspath(sys.argv[1]), sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
WORK = tempfile.mkdtemp(prefix='quor-window-')
HOME = os.path.join(WORK, 'home')
DIST = os.path.join(WORK, 'dist')
BIN = os.path.join(WORK, 'bin')
OPENED = os.path.join(WORK, 'opened.log')
failures = []
_libc = ctypes.CDLL(None, use_errno=True)


def die_with_test():
    """Run in a child before exec: the child is killed when this test ends, however it ends."""
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def check(ok, what):
    print(('ok   ' if ok else 'FAIL ') + what, flush=True)
    if not ok:
        failures.append(what)


# Each wait is for an event (a window, a file, a request) and gives up only to turn a hang into a
# failure: its bound is stretched for a slow, busy machine, where WebKit may take long to start.
SLACK = 6


def wait_for(predicate, seconds=30, step=0.2):
    end = time.monotonic() + seconds * SLACK
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


os.makedirs(HOME)
os.makedirs(BIN)
shutil.copytree(os.path.join(HERE, 'fixture'), DIST)
with open(os.path.join(BIN, 'xdg-open'), 'w') as f:
    f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> %s\n' % OPENED)
os.chmod(os.path.join(BIN, 'xdg-open'), 0o755)
open(OPENED, 'w').close()

ENV = {
    'HOME': HOME, 'QUOR_HOME': os.path.join(WORK, 'data'), 'QUOR_DIST': DIST,
    'PATH': BIN + ':/usr/bin:/bin', 'SHELL': '/bin/sh', 'LANG': 'C.UTF-8',
    'DISPLAY': os.environ['DISPLAY'], 'DBUS_SESSION_BUS_ADDRESS': os.environ['DBUS_SESSION_BUS_ADDRESS'],
    'XAUTHORITY': os.environ.get('XAUTHORITY', ''), 'XDG_RUNTIME_DIR': WORK,
    'WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS': '1', 'WEBKIT_DISABLE_COMPOSITING_MODE': '1',
    'LIBGL_ALWAYS_SOFTWARE': '1',
    # Mesa keeps its shader cache below the home of the user's account entry, not below HOME,
    # unless XDG_CACHE_HOME names a folder.
    'XDG_CACHE_HOME': os.path.join(HOME, '.cache'),
}


def xdotool(*args):
    run = subprocess.run(['xdotool', *args], capture_output=True, text=True, timeout=120)
    return run.stdout.strip()


def visible_windows():
    out = xdotool('search', '--onlyvisible', '--name', '^Quor$')
    return [w for w in out.split() if w]


def command(seq, name):
    with open(os.path.join(DIST, 'cmd.txt'), 'w') as f:
        f.write('%d %s\n' % (seq, name))


# ---- no display: a clear message and status 101 ----------------------------------------------
no_display = dict(ENV)
del no_display['DISPLAY']
run = subprocess.run([QUOR], env=no_display, capture_output=True, text=True, timeout=120)
check(run.returncode == 101, 'without a display the status is 101 (got %d)' % run.returncode)
check(run.stderr.startswith('Quor 启动失败: '), 'without a display: ' + run.stderr.strip())

# ---- the window ----------------------------------------------------------------------------
SHOWN = os.path.join(WORK, 'shown.log')
open(SHOWN, 'w').close()
file_manager = subprocess.Popen(['/usr/bin/python3', os.path.join(HERE, 'file_manager.py'), SHOWN],
                                preexec_fn=die_with_test)
wait_for(lambda: 'ready' in open(SHOWN).read(), 10)
out_path = os.path.join(WORK, 'quor.out')
err_path = os.path.join(WORK, 'quor.err')
CHOSEN = os.path.join(WORK, 'chosen')
os.makedirs(CHOSEN)
# The chooser starts in the program's working folder; choosing without typing takes that one.
primary = subprocess.Popen([QUOR], env=ENV, cwd=CHOSEN, stdout=open(out_path, 'w'), stderr=open(err_path, 'w'),
                           preexec_fn=die_with_test)


def address():
    text = open(out_path, encoding='utf-8', errors='replace').read()
    for line in text.splitlines():
        if '地址: ' in line:
            return line.split('地址: ')[1].strip()
    return None


# A program that ended prints no address any more: the wait ends with it.
base = wait_for(lambda: address() or (primary.poll() is not None and address()) or
                (primary.poll() is not None and 'ended'), 30)
if base == 'ended':
    base = None
check(base is not None, 'the service prints its address (exit status %s)' % primary.poll())
if base is None:
    print(open(err_path).read())
    sys.exit(1)
PORT = base.rsplit(':', 1)[1]


def api(method, path, body=None, timeout=120):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={'Content-Type': 'application/json'})
    with urllib.request.urlopen(req, timeout=timeout) as res:
        text = res.read().decode()
        return json.loads(text) if text else None


def projects():
    try:
        listed = api('GET', '/api/projects')
    except Exception:
        return set()
    items = listed.get('projects', listed) if isinstance(listed, dict) else listed
    return {p.get('id') for p in items}


def seen(name, seconds=20):
    return wait_for(lambda: name in projects(), seconds)


check(seen('seen-shell-linux', 40), 'the page sees the shell marker "linux"')
check(seen('menu-put-204'), 'the page set its menu (204)')
windows = wait_for(visible_windows, 20)
check(len(windows) == 1, 'one visible window "Quor" (%s)' % windows)
WID = windows[0] if windows else ''
geometry = xdotool('getwindowgeometry', WID)
check('Geometry: 1216x736' in geometry, 'the window fits 95 %% of 1280x775: %s' % geometry.replace('\n', ' '))


# ---- screenshot from the Xvfb framebuffer ------------------------------------------------------
PAGE_COLOUR = (18, 120, 200)


def read_screen(source):
    """The Xvfb screen file as (width, height, rows of RGB bytes)."""
    data = open(source, 'rb').read()
    header = struct.unpack('>25I', data[:100])
    header_size, width, height = header[0], header[4], header[5]
    bits_per_pixel, bytes_per_line, ncolors = header[11], header[12], header[19]
    assert bits_per_pixel == 32
    offset = header_size + ncolors * 12
    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * 4]
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
        rows.append(bytes(rgb))
    return width, height, rows


def page_pixels_in(rows):
    """How many pixels of the screen have the page's colour."""
    tables = []
    for value in PAGE_COLOUR:
        table = bytearray(256)
        table[value] = 1
        tables.append(bytes(table))
    count = 0
    for row in rows:
        # A byte 1 per pixel where its channel has the page's value, 0 elsewhere.
        r, g, b = (int.from_bytes(row[i::3].translate(tables[i]), 'big') for i in range(3))
        count += bin(r & g & b).count('1')
    return count


def write_png(width, height, rows, target):
    def chunk(kind, payload):
        return struct.pack('>I', len(payload)) + kind + payload + struct.pack('>I', zlib.crc32(kind + payload))

    png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(b''.join(b'\x00' + row for row in rows))) + chunk(b'IEND', b'')
    open(target, 'wb').write(png)


# The window is mapped before WebKit paints the page into it: the screen is read until the page
# covers most of it, and the screenshot is of the last screen read.
screen = {}


def page_painted():
    width, height, rows = read_screen(os.path.join(FB, 'Xvfb_screen0'))
    screen.update(width=width, height=height, rows=rows, pixels=page_pixels_in(rows))
    return screen['pixels'] > width * height // 2


wait_for(page_painted, 30, 0.5)
shot = os.path.join(FB, 'window.png')
write_png(screen['width'], screen['height'], screen['rows'], shot)
check(screen['pixels'] > screen['width'] * screen['height'] // 2,
      'the screenshot shows the page (%d of %d pixels in its colour) %s'
      % (screen['pixels'], screen['width'] * screen['height'], shot))

# ---- the menu over the accessibility bus ---------------------------------------------------------
import pyatspi  # noqa: E402  (needs the session bus of this run)


def quor_app():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name in ('quor', 'quor-window-host', 'Quor'):
            return app
    return None


def descendants(node, role):
    found = []
    try:
        found = pyatspi.findAllDescendants(node, lambda a: a is not None and a.getRoleName() == role)
    except Exception:
        pass
    return found


app = wait_for(quor_app, 20)
check(app is not None, 'the application is on the accessibility bus')


def menu_tree():
    tree = {}
    if app is None:
        return tree
    for bar in descendants(app, 'menu bar'):
        for top in bar:
            if top is None:
                continue
            tree[top.name] = [c.name for c in descendants(top, 'menu item')]
    return tree


tree = wait_for(lambda: menu_tree() if '文件' in menu_tree() else None, 20) or {}
check(list(tree.keys()) == ['文件', '编辑', '窗口'], 'top-level menus %s' % list(tree.keys()))
check(tree.get('文件') == ['打开', '隐藏窗口', '不可用', '坏快捷键', '退出'], 'file menu %s' % tree.get('文件'))
check(tree.get('编辑') == ['复制', '粘贴', '全选'], 'edit menu without services %s' % tree.get('编辑'))


def click(label):
    for item in descendants(app, 'menu item'):
        if item.name == label:
            item.queryAction().doAction(0)
            return True
    return False


def count(prefix):
    return len([p for p in projects() if p and p.startswith(prefix)])


check(click('打开') and seen('menu-file.open'), 'a click on an item reaches the page as quor:menu "file.open"')
xdotool('windowfocus', '--sync', WID)
xdotool('key', 'ctrl+o')
check(wait_for(lambda: count('menu-file.open') == 2, 15), 'its shortcut Ctrl+O reaches the page too')
xdotool('key', 'ctrl+o')
check(wait_for(lambda: count('menu-file.open') == 3, 15), 'and again')

seq = 0


def do(name, seconds=20):
    global seq
    seq += 1
    command(seq, name)
    return seen('did-%d' % seq, seconds)


# Copy and paste in a page field through the native items.
check(do('focus-field'), 'field focused')
click('复制')
time.sleep(0.3)
do('caret-end')
click('粘贴')
check(seen('field-quorquor'), 'copy and paste through the menu work in a page field')

# ---- navigation and new windows ---------------------------------------------------------------
def opened():
    return [line for line in open(OPENED).read().splitlines() if line]


do('nav-localhost')
check(wait_for(lambda: any('http://localhost:%s/elsewhere' % PORT in l for l in opened()), 10),
      'the same port through "localhost" goes to the system opener: %s' % opened())
do('nav-file')
do('nav-data')
do('open-self')
check(seen('opened-null'), 'window.open of a service page gives null')
do('open-external')
check(wait_for(lambda: any('https://example.org/popup' in l for l in opened()), 10),
      'window.open of an outside page goes to the system opener')
time.sleep(1)
check(not any('file:' in l or 'data:' in l or 'second' in l for l in opened()),
      'file:, data: and service pages never reach the opener: %s' % opened())
check(len(visible_windows()) == 1, 'still one window')
check(do('alert') and seen('alert-returned'), 'alert shows nothing and returns')
do('nav-external')
check(wait_for(lambda: any('https://example.org/nav' in l for l in opened()), 10),
      'an outside link goes to the system opener')
seq += 1
command(seq, 'nav-self')  # the page goes away, so it may never report this command done
check(seen('reloaded'), 'a page of the service loads in the window')

# ---- downloads ----------------------------------------------------------------------------------
downloads = os.path.join(HOME, 'Downloads')
os.makedirs(downloads, exist_ok=True)
with open(os.path.join(downloads, 'report.txt'), 'w') as f:
    f.write('mine\n')
do('download')
check(wait_for(lambda: os.path.exists(os.path.join(downloads, 'report (2).txt')), 20), 'first download')
do('download')
names = ['report (2).txt', 'report (3).txt']
check(wait_for(lambda: all(os.path.exists(os.path.join(downloads, n)) and
                           open(os.path.join(downloads, n)).read() == 'quor report\n' for n in names), 20),
      'downloads of a taken name get (2) and (3): %s' % sorted(os.listdir(downloads)))
check(open(os.path.join(downloads, 'report.txt')).read() == 'mine\n', 'the existing file is untouched')
check(wait_for(lambda: sorted(os.listdir(downloads)) == ['report (2).txt', 'report (3).txt', 'report.txt'], 15),
      'nothing but the downloads is left in the folder: %s' % sorted(os.listdir(downloads)))
def shown():
    return [l for l in open(SHOWN).read().splitlines() if l != 'ready']


expected = ['file://' + urllib.request.pathname2url(os.path.join(downloads, n)) for n in names]
check(wait_for(lambda: sorted(shown()) == sorted(expected), 15),
      'each finished download is shown selected in the file manager: %s' % shown())
check(not any(downloads in l for l in opened()), 'no download is handed to the opener')

# ---- the folder chooser ---------------------------------------------------------------------------
picked = {}


def pick(key):
    try:
        picked[key] = api('POST', '/api/folders/pick', timeout=60)
    except urllib.error.HTTPError as error:
        picked[key] = {'status': error.code, 'body': error.read().decode()}
    except Exception as error:
        picked[key] = {'error': repr(error)}


def chooser():
    return [d for d in descendants(app, 'file chooser')] or None


worker = threading.Thread(target=pick, args=('cancel',))
worker.start()
check(wait_for(chooser, 20) is not None, 'POST /api/folders/pick opens the chooser')
time.sleep(0.5)
xdotool('key', 'Escape')
worker.join(30)
check(picked.get('cancel') == {'path': None}, 'cancel gives null: %s' % picked.get('cancel'))

target = CHOSEN
worker = threading.Thread(target=pick, args=('choose',))
worker.start()
dialog = (wait_for(chooser, 20) or [None])[0]
time.sleep(0.5)
# The chooser lists the working folder in its side bar: a click there, then Open, chooses it.
if dialog is not None:
    rows = pyatspi.findAllDescendants(dialog, lambda a: a is not None and a.name == 'chosen')
    if rows:
        box = rows[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        xdotool('mousemove', '--sync', str(box.x + box.width // 2), str(box.y + box.height // 2))
        xdotool('click', '1')
        time.sleep(0.5)
    for attempt in range(3):
        buttons = [b for b in descendants(dialog, 'push button') if b.name == 'Open']
        if buttons:
            buttons[0].queryAction().doAction(0)
        worker.join(3)
        if 'choose' in picked:
            break
if 'choose' not in picked:
    xdotool('key', 'Escape')
    worker.join(30)
check(picked.get('choose') == {'path': target}, 'a choice gives its path: %s' % picked.get('choose'))

# ---- hiding and the single instance -------------------------------------------------------------
check(click('隐藏窗口') and wait_for(lambda: not visible_windows(), 10), '"shell.hide" hides the window')
check(count('menu-shell.hide') == 0, '"shell.hide" reaches no page')
second = subprocess.run([QUOR], env=ENV, capture_output=True, text=True, timeout=120)
check(second.returncode == 0, 'a second launch exits 0 (%d: %s)' % (second.returncode, second.stderr.strip()))
check('地址' not in second.stdout, 'the second launch starts no service')
check(wait_for(lambda: len(visible_windows()) == 1, 10), 'the second launch brings the window back')

click('退出')
try:
    status = primary.wait(20)
except subprocess.TimeoutExpired:
    primary.kill()
    status = primary.wait()
check(status == 0, 'quit ends the application with 0 (got %s)' % status)

# ---- under a window manager with a panel -------------------------------------------------------
# Each case has a display of its own with openbox and a dock that reserves a strip at the bottom:
# the window with the frame that openbox adds fits 95 % of the work area and is centred in it.
PANEL = os.path.join(WORK, 'panel.py')
with open(PANEL, 'w') as f:
    f.write("""import subprocess, sys
import gi
gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
gi.require_version('GdkX11', '3.0')
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: F401  (GdkX11 gives get_xid)
width, height, strip, ready = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
panel = Gtk.Window()
panel.set_type_hint(Gdk.WindowTypeHint.DOCK)
panel.set_decorated(False)
panel.set_default_size(width, strip)
panel.move(0, height - strip)
panel.realize()
xid = str(panel.get_window().get_xid())
for name, value in (('_NET_WM_STRUT', '0,0,0,%d' % strip),
                    ('_NET_WM_STRUT_PARTIAL', '0,0,0,%d,0,0,0,0,0,0,0,%d' % (strip, width - 1))):
    subprocess.run(['xprop', '-id', xid, '-f', name, '32c', '-set', name, value], check=True)
panel.show_all()
GLib.idle_add(lambda: open(ready, 'w').close())
Gtk.main()
""")


def numbers(text):
    return [int(n) for n in text.replace(',', ' ').split() if n.lstrip('-').isdigit()]


def framed_window(env):
    """The outer frame (x, y, width, height) of the window "Quor" on env's display, or None."""
    def run(*args):
        return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=120).stdout
    ids = run('xdotool', 'search', '--onlyvisible', '--name', '^Quor$').split()
    if len(ids) != 1:
        return None
    extents = numbers(run('xprop', '-id', ids[0], '_NET_FRAME_EXTENTS').partition('=')[2])
    info = run('xwininfo', '-id', ids[0])
    fields = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(':')
        fields[key] = value.strip()
    if len(extents) != 4 or 'Width' not in fields:
        return None
    left, right, top, bottom = extents
    return (int(fields['Absolute upper-left X']) - left, int(fields['Absolute upper-left Y']) - top,
            int(fields['Width']) + left + right, int(fields['Height']) + top + bottom)


FRAME_CASES = [
    # scale, screen width, screen height, panel strip at the bottom
    (1, 1280, 775, 40),
    (2, 2560, 1550, 80),
]
for scale, width, height, strip in FRAME_CASES:
    name = 'scale %d on %dx%d with a %d px panel' % (scale, width, height, strip)
    started = []
    try:
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(write_fd), '-screen', '0', '%dx%dx24' % (width, height),
                                 '-nolisten', 'tcp'], pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
        started.append(xvfb)
        os.close(write_fd)
        with os.fdopen(read_fd) as r:
            display = ':' + r.readline().strip()
        env = dict(ENV, DISPLAY=display, XAUTHORITY='')
        started.append(subprocess.Popen(['openbox', '--sm-disable'], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        check(wait_for(lambda: '_NET_SUPPORTING_WM_CHECK(WINDOW)' in subprocess.run(
            ['xprop', '-root', '_NET_SUPPORTING_WM_CHECK'], env=env, capture_output=True, text=True).stdout, 30),
            '%s: openbox manages the display' % name)
        ready = os.path.join(WORK, 'panel-%d.ready' % scale)
        started.append(subprocess.Popen(['/usr/bin/python3', PANEL, str(width), str(height), str(strip), ready],
                                        env=env))
        area = [0, 0, width, height - strip]
        workarea = lambda: numbers(subprocess.run(['xprop', '-root', '_NET_WORKAREA'], env=env, capture_output=True,
                                                  text=True).stdout.partition('=')[2])[:4]
        check(wait_for(lambda: os.path.exists(ready) and workarea() == area, 30),
              '%s: the panel leaves a work area of %s (%s)' % (name, area, workarea()))
        limit_w, limit_h = area[2] * 95 // 100, area[3] * 95 // 100
        window = subprocess.Popen([QUOR], env=dict(env, GDK_SCALE=str(scale)), cwd=CHOSEN,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=die_with_test)
        started.append(window)

        def fitted():
            frame = framed_window(env)
            if frame is None:
                return None
            x, y, w, h = frame
            # Within the limit, down to it less one logical point, and centred to one point.
            fits = limit_w - scale < w <= limit_w and limit_h - scale < h <= limit_h
            centred = (abs((x - area[0]) - (area[0] + area[2] - x - w)) <= scale + 1 and
                       abs((y - area[1]) - (area[1] + area[3] - y - h)) <= scale + 1)
            return frame if fits and centred else None

        got = wait_for(fitted, 40)
        check(got is not None, '%s: the framed window %s fits the limit %dx%d and is centred in %s'
              % (name, framed_window(env), limit_w, limit_h, area))
    finally:
        for process in reversed(started):
            process.terminate()
            try:
                process.wait(20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

check(os.path.isdir(os.path.join(HOME, '.cache', 'mesa_shader_cache')),
      "the window's shader cache is kept below its own HOME")
print(''.join(l for l in open(err_path, encoding='utf-8', errors='replace') if 'CRITICAL' not in l and 'WARNING' not in l and l.strip())[-3000:])
file_manager.kill()
file_manager.wait()
shutil.rmtree(WORK, ignore_errors=True)
if failures:
    print('%d failed' % len(failures))
    sys.exit(1)
