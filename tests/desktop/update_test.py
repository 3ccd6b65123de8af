#!/usr/bin/env python3
"""Self-update of the desktop program from an app folder, end to end:
   xvfb-run -a dbus-run-session -- update_test.py QUOR_TEST_DESKTOP QUOR

The test program runs from a temporary app folder (<app>/bin/quor, the marker
<app>/share/quor/self-update) with a minisign key made here (QUOR_TEST_PUBKEY) and a certificate
for 127.0.0.1 as its only trust store (QUOR_TEST_CA); "updateSource" points at a loopback HTTPS
server. A refused package leaves the app folder byte-identical; a good one reaches "ready" with
the folder exchanged, and apply restarts into the new bin/quor. The same program run from the
build tree reports updates unsupported, and the release program holds neither test name."""
import base64
import ctypes
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

TEST_QUOR, RELEASE_QUOR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
HERE = os.path.dirname(os.path.abspath(__file__))
UPDATE = os.path.join(os.path.dirname(HERE), 'update')
WORK = tempfile.mkdtemp(prefix='quor-update-')
failures = []
children = []


def check(ok, what):
    print(('ok   ' if ok else 'FAIL ') + what, flush=True)
    if not ok:
        failures.append(what)


# Waits are for events and give up only to turn a hang into a failure: bounds are stretched for a
# slow, busy machine.
SLACK = 4
_libc = ctypes.CDLL(None, use_errno=True)


def die_with_test():
    """Run in a child before exec: the child is killed when this test ends, however it ends."""
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def wait_for(predicate, seconds, step=0.2):
    end = time.monotonic() + seconds * SLACK
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def run(*args):
    subprocess.run(list(args), check=True, capture_output=True, timeout=60)


def tree(root):
    """Every path below root with its mode and content digest."""
    out = []
    for folder, dirs, files in os.walk(root):
        for name in sorted(dirs + files):
            path = os.path.join(folder, name)
            st = os.lstat(path)
            digest = ''
            if os.path.isfile(path) and not os.path.islink(path):
                digest = hashlib.sha256(open(path, 'rb').read()).hexdigest()
            out.append((os.path.relpath(path, root), st.st_mode, digest))
    return sorted(out)


# ---- the release program names neither test variable -------------------------------------
release_bytes = open(RELEASE_QUOR, 'rb').read()
check(b'QUOR_TEST_PUBKEY' not in release_bytes and b'QUOR_TEST_CA' not in release_bytes,
      'the release program holds neither QUOR_TEST_PUBKEY nor QUOR_TEST_CA')

# ---- keys, certificate, server, packages --------------------------------------------------
run('openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', os.path.join(WORK, 'key.pem'), '-out', os.path.join(WORK, 'cert.pem'), '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1')
for name in ('release', 'other'):
    run('minisign', '-G', '-W', '-p', os.path.join(WORK, name + '.pub'), '-s', os.path.join(WORK, name + '.key'))
WWW = os.path.join(WORK, 'www')
os.makedirs(WWW)
server = subprocess.Popen(['python3', os.path.join(UPDATE, 'https_server.py'), os.path.join(WORK, 'cert.pem'),
                           os.path.join(WORK, 'key.pem'), WWW], stdout=subprocess.PIPE, text=True,
                          preexec_fn=die_with_test)
children.append(server)
PORT = int(server.stdout.readline())
MARK = os.path.join(WORK, 'restarted')


OUTSIDE = os.path.join(WORK, 'outside')
os.makedirs(OUTSIDE)


def package(name, kind, key='release', comment='version:0.0.5'):
    out = os.path.join(WWW, name)
    # The new program records that it ran, with its arguments.
    run('python3', os.path.join(UPDATE, 'make_package.py'), out, kind, 'new; echo "ran $#" > ' + MARK,
        OUTSIDE)
    run('minisign', '-S', '-s', os.path.join(WORK, key + '.key'), '-m', out, '-x', out + '.minisig', '-t', comment)
    return base64.b64encode(open(out + '.minisig', 'rb').read()).decode()


arch = os.uname().machine


def manifest(url, signature, version='0.0.5'):
    body = {'version': version, 'notes': 'n', 'pub_date': '2025-03-01T08:00:00+08:00',
            'platforms': {'linux-%s-app' % arch: {'url': url, 'signature': signature}}}
    with open(os.path.join(WWW, 'latest.json'), 'w') as f:
        json.dump(body, f)


# ---- the app folder and the program ----------------------------------------------------------
APPS = os.path.join(WORK, 'apps')
APP = os.path.join(APPS, 'quor-app')
os.makedirs(os.path.join(APP, 'bin'))
os.makedirs(os.path.join(APP, 'share', 'quor'))
shutil.copy2(TEST_QUOR, os.path.join(APP, 'bin', 'quor'))
open(os.path.join(APP, 'share', 'quor', 'self-update'), 'w').close()
DIST = os.path.join(WORK, 'dist')
os.makedirs(DIST)
with open(os.path.join(DIST, 'index.html'), 'w') as f:
    f.write('<!doctype html><title>Quor</title>')
HOME = os.path.join(WORK, 'home')
os.makedirs(HOME)
ENV = {
    'HOME': HOME, 'QUOR_HOME': os.path.join(WORK, 'data'), 'QUOR_DIST': DIST,
    'PATH': '/usr/bin:/bin', 'SHELL': '/bin/sh', 'LANG': 'C.UTF-8',
    'DISPLAY': os.environ['DISPLAY'], 'DBUS_SESSION_BUS_ADDRESS': os.environ['DBUS_SESSION_BUS_ADDRESS'],
    'XAUTHORITY': os.environ.get('XAUTHORITY', ''), 'XDG_RUNTIME_DIR': WORK,
    'WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS': '1', 'WEBKIT_DISABLE_COMPOSITING_MODE': '1',
    'LIBGL_ALWAYS_SOFTWARE': '1',
    # Mesa keeps its shader cache below the home of the user's account entry, not below HOME,
    # unless XDG_CACHE_HOME names a folder.
    'XDG_CACHE_HOME': os.path.join(HOME, '.cache'),
    'QUOR_TEST_PUBKEY': base64.b64encode(open(os.path.join(WORK, 'release.pub'), 'rb').read()).decode(),
    'QUOR_TEST_CA': os.path.join(WORK, 'cert.pem'),
}


def start(program):
    out_path = os.path.join(WORK, 'quor-%d.out' % len(children))
    proc = subprocess.Popen([program], env=ENV, cwd=WORK, stdout=open(out_path, 'w'),
                            stderr=subprocess.STDOUT, preexec_fn=die_with_test)
    children.append(proc)

    def address():
        for line in open(out_path, encoding='utf-8', errors='replace').read().splitlines():
            if '地址: ' in line:
                return line.split('地址: ')[1].strip()
        return None
    # A program that ended prints no address any more: the wait ends with it.
    def address_or_end():
        return address() or (proc.poll() is not None and (address() or 'ended'))
    base = wait_for(address_or_end, 60)
    if base is None or base == 'ended':
        print(open(out_path).read())
        raise SystemExit('the program printed no address (exit status %s)' % proc.poll())
    return proc, base.rstrip('/')


def api(base, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={'Content-Type': 'application/json'})
    try:
        with urllib.request.urlopen(req, timeout=60) as res:
            return res.status, json.loads(res.read().decode() or 'null')
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read().decode() or 'null')


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


try:
    # From the build tree: unsupported.
    proc, base = start(TEST_QUOR)
    status, body = api(base, 'GET', '/api/update')
    check(status == 200 and body['supported'] is False, 'from the build tree "supported" is false')
    status, body = api(base, 'POST', '/api/update/check')
    check(status == 501 and body['code'] == 'update.unsupported', 'from the build tree a check is 501')
    stop(proc)

    proc, base = start(os.path.join(APP, 'bin', 'quor'))
    status, body = api(base, 'PUT', '/api/settings', {'updateSource': 'https://127.0.0.1:%d/latest.json' % PORT})
    check(status == 200, 'updateSource set (%d %s)' % (status, body))
    status, body = api(base, 'GET', '/api/update')
    check(body['supported'] is True, 'from an app folder "supported" is true')

    manifest('https://127.0.0.1:%d/p.tar.gz' % PORT, package('p.tar.gz', 'good'), '0.0.4')
    status, body = api(base, 'POST', '/api/update/check')
    check(status == 200 and body['status']['phase'] == 'latest', 'an equal version is latest')

    before = tree(APP)

    def attempt(name, url, signature, code):
        manifest(url, signature)
        status, body = api(base, 'POST', '/api/update/check')
        if code == 'update.badManifest' and status == 502:
            check(body['code'] == code, '%s: %s' % (name, body['code']))
        else:
            check(status == 200 and body['status']['phase'] == 'available', name + ': available')
            status, body = api(base, 'POST', '/api/update/download')
            phase = wait_for(lambda: api(base, 'GET', '/api/update')[1]['status']['phase'] != 'downloading', 60)
            final = api(base, 'GET', '/api/update')[1]['status']
            got = (final['error'] or {}).get('code')
            check(final['phase'] == 'failed' and got == code, '%s: %s' % (name, got))
        check(tree(APP) == before, name + ': the app folder is unchanged')
        check(sorted(os.listdir(APPS)) == ['quor-app'], name + ': no staging left')

    u = 'https://127.0.0.1:%d/' % PORT
    attempt('another key', u + 'k.tar.gz', package('k.tar.gz', 'good', 'other'), 'update.badSignature')
    attempt('another version', u + 'v.tar.gz', package('v.tar.gz', 'good', comment='version:0.0.6'),
            'update.badSignature')
    attempt('no version', u + 'n.tar.gz', package('n.tar.gz', 'good', comment='timestamp:1'),
            'update.badSignature')
    attempt('entry beneath a link', u + 'l.tar.gz', package('l.tar.gz', 'beneath-link'),
            'update.installFailed')
    check(os.listdir(OUTSIDE) == [], 'nothing was written through the link')
    attempt('http package', 'http://127.0.0.1:%d/p.tar.gz' % PORT, package('p.tar.gz', 'good'),
            'update.badManifest')
    attempt('huge', u + 'huge', package('p.tar.gz', 'good'), 'update.tooBig')

    # A good release that carries links, as the built-in TeX Live does: ready, the folder
    # exchanged with its links; apply restarts into the new bin/quor.
    manifest(u + 'p.tar.gz', package('p.tar.gz', 'links'))
    status, body = api(base, 'POST', '/api/update/check')
    check(body['status']['release']['version'] == '0.0.5', 'the good release is offered')
    api(base, 'POST', '/api/update/download')
    wait_for(lambda: api(base, 'GET', '/api/update')[1]['status']['phase'] != 'downloading', 60)
    final = api(base, 'GET', '/api/update')[1]['status']
    check(final['phase'] == 'ready', 'a good release is ready (%s)' % final.get('error'))
    check(open(os.path.join(APP, 'share', 'quor', 'data.txt')).read().startswith('new'),
          'the app folder holds the new release')
    check(sorted(os.listdir(APPS)) == ['quor-app'], 'no staging left after the install')
    env_link = os.path.join(APP, 'share', 'quor', 'texlive', 'bin', 'x86_64-linux', 'env')
    check(os.path.islink(env_link) and os.readlink(env_link) == '/usr/bin/env',
          'the release\'s links are installed as links')
    status, body = api(base, 'POST', '/api/update/apply')
    check(status == 200 and body == {'ok': True}, 'apply answers ok')
    check(wait_for(lambda: os.path.exists(MARK), 30) is True, 'apply restarted into the new bin/quor')
    if os.path.exists(MARK):
        check(open(MARK).read().strip() == 'ran 0', 'the restart passes no arguments')
except BaseException:
    print('exit statuses', [c.poll() for c in children])
    for name in sorted(os.listdir(WORK)):
        if name.endswith('.out'):
            print('--- ' + name + '\n' + open(os.path.join(WORK, name), errors='replace').read()[-3000:])
    raise
finally:
    for child in children:
        if child.poll() is None:
            child.kill()
            child.wait()
    shutil.rmtree(WORK, ignore_errors=True)

print('%d failure(s)' % len(failures))
sys.exit(1 if failures else 0)
