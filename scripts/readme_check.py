#!/usr/bin/env python3
"""Runs the documentation's examples as a new user would, on a temporary instance.

Starts ./scripts/run.sh (release build, a fresh instance, a free loopback
port) and checks that the locator OpenSession answers reaches it. Then runs
the shell examples marked for it in README.md and docs/*.md, in the order
written (README.md first, then docs/ by file name):

  <!-- check: calls -->      the shell block under it is run line by line
                             (a here-document with its command), quor-call
                             given the temporary server's --url unless the
                             command names one, and QUOR_PORT set to its
                             port; a line that only sets a variable
                             ("url=...", "export NAME=...") holds for the
                             commands after it in the same document, as in
                             the reader's one shell;
                             a "# ..." line under a command is the first line
                             it must print; a Query's answer must hold the
                             rows of the README's example;
  <!-- check: https -->      as "calls", against the same instance served
                             over HTTPS: run.sh is restarted with
                             QUOR_TLS_CERT and QUOR_TLS_KEY naming
                             instance/tls/server.pem and server.key (an
                             example before it makes them), with
                             REQUESTS_CA_BUNDLE set to the system's bundle,
                             which does not hold the test CA; then run.sh
                             is restarted without them;
  <!-- check: console -->    the shell block under it is run with the
                             administrator's password stored and Qt offscreen:
                             quor-console must sign in with its default
                             service name, without its dialog.

A ```cpp block whose first line is "// examples/NAME" must be that file as
it is. Last it stops the server, which must exit cleanly. Exits non-zero, saying why,
when any of it fails, when a shell block calls quor-call or quor-console
without a mark, or when an example it must run (the sign-in, GetLogCount,
ReLoadConfig, Query, the console) is nowhere marked.

Environment: QUOR_BUILD (default build/release) as for run.sh.
"""
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("QUOR_BUILD", os.path.join(ROOT, "build", "release")))
START_LIMIT = 1800  # run.sh builds the release first
CONSOLE_LIMIT = 300  # waits for the sign-in in its trace: a limit only a hung console reaches


def fail(message, log=None):
    print("readme check: " + message, file=sys.stderr)
    if log and os.path.exists(log):
        with open(log, errors="replace") as f:
            print("".join(f.readlines()[-40:]), file=sys.stderr)
    sys.exit(1)


def free_port():
    """A loopback port nothing holds now, outside the kernel's range for the
    ports it picks itself: run.sh may build the release for many minutes
    before the server binds it, and no other process's connect() or bind to
    port 0 takes it meanwhile."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = (int(v) for v in f.read().split())
    ports = list(range(1024, low)) + list(range(high + 1, 65536))
    start = os.getpid() * 7919
    for i in range(1000):
        port = ports[(start + i) % len(ports)]
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    fail("no free loopback port outside the kernel's own range")


MARK = re.compile(r"^<!-- check: (\w+) -->[ \t]*$", re.M)
BLOCK = re.compile(r"^```sh\n(.*?)^```", re.M | re.S)
# A sign-in alone (no method) and these methods must each be run by some
# marked example, and the console once.
REQUIRED_CALLS = [None, "GetLogCount", "ReLoadConfig", "Query"]


def documents():
    """(name, text) of README.md, then of docs/*.md by file name."""
    names = ["README.md"]
    docs = os.path.join(ROOT, "docs")
    if os.path.isdir(docs):
        names += sorted("docs/" + n for n in os.listdir(docs) if n.endswith(".md"))
    found = []
    for name in names:
        with open(os.path.join(ROOT, name), encoding="utf-8") as f:
            found.append((name, f.read()))
    return found


def marked_blocks(name, text):
    """(kind, block, where) for each shell block marked by the line just
    above its fence; fails on a mark with no shell block under it and on an
    unmarked shell block that runs quor-call or quor-console."""
    found = []
    marks = {}
    for m in MARK.finditer(text):
        line_end = text.find("\n", m.end())
        marks[line_end + 1 if line_end >= 0 else len(text)] = (m.group(1), m.start())
    for m in BLOCK.finditer(text):
        where = f"{name}:{text.count(chr(10), 0, m.start()) + 1}"
        mark = marks.pop(m.start(), None)
        block = m.group(1)
        if mark is None:
            if "bin/quor-call" in block or "bin/quor-console" in block:
                fail(f"{where}: a shell example runs quor-call or quor-console but has no "
                     "<!-- check: ... --> line above it, so nothing checks it")
            continue
        if mark[0] not in ("calls", "https", "console"):
            fail(f"{where}: unknown mark \"check: {mark[0]}\" (calls, https or console)")
        found.append((mark[0], block, where))
    for m in CPP_BLOCK.finditer(text):
        shown = os.path.join(ROOT, m.group(1))
        if not os.path.isfile(shown) or open(shown, encoding="utf-8").read() != m.group(0)[7:-3]:
            fail(f"{name}:{text.count(chr(10), 0, m.start()) + 1}: the C++ block is not {m.group(1)} as it is")
    for kind, start in marks.values():
        fail(f"{name}:{text.count(chr(10), 0, start) + 1}: the mark \"check: {kind}\" "
             "has no ```sh block on the line under it")
    return found


CPP_BLOCK = re.compile(r"^```cpp\n// (examples/[\w.]+).*?^```", re.M | re.S)
HEREDOC = re.compile(r"<<-?\s*(['\"]?)(\w+)\1")


def call_steps(block):
    """(command, expected first line or None) for each command of a block,
    in the order written. A here-document belongs to its command, up to the
    line that ends it."""
    found = []
    lines = block.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip() or line.startswith("#"):
            i += 1
            continue
        command = line
        while command.endswith("\\") and i + 1 < len(lines):
            i += 1
            command += "\n" + lines[i]
        i += 1
        heredoc = HEREDOC.search(command)
        if heredoc:
            while i < len(lines) and lines[i] != heredoc.group(2):
                command += "\n" + lines[i]
                i += 1
            if i == len(lines):
                fail(f"the here-document of `{command.splitlines()[0]}` has no line {heredoc.group(2)} ending it")
            command += "\n" + lines[i]
            i += 1
        expected = None
        if i < len(lines) and lines[i].startswith("# "):
            expected = lines[i][2:]
        found.append((command, expected))
    return found


def called_method(command):
    """The method a quor-call command names, None for a sign-in alone, or
    False when it runs no quor-call."""
    m = re.search(r"bin/quor-call\s+(?:--\S+\s+\S+\s+)*[^\s-]\S*(?:\s+([A-Za-z]\w*))?", command)
    if not m:
        return False
    return m.group(1)


def matches(expected, output):
    # A remark in parentheses after two blanks is not output; "..." ends a
    # shortened line.
    expected = re.sub(r"  \(.*\)$", "", expected).rstrip()
    first = output.splitlines()[0] if output else ""
    if expected.endswith("..."):
        return first.startswith(expected[:-3])
    return first == expected


def check_query_rows(output):
    try:
        root = ET.fromstring(output.strip())
    except ET.ParseError as e:
        fail(f"the Query example's answer is not XML ({e}): {output[:300]}")
    rows = []
    for record in root.iter("record"):
        rows.append({c.get("name"): (c.text or "") for c in record.iter("column")})
    got = sorted((r.get("id"), r.get("name"), r.get("dept")) for r in rows)
    want = [("1", "Ann", "Sales"), ("3", "Cy", "Sales")]
    if got != want:
        fail(f"the Query example gave the rows {got}, not {want}")


SETTING = re.compile(r"^(export\s+)?[A-Za-z_]\w*=\S*$")


def run_calls(block, where, work, env, url, settings):
    """Runs each command of a "calls" block in the top folder `work`, after
    the lines in `settings` (the variables the document set before), to
    which it adds its own."""
    for command, expected in call_steps(block):
        shown = re.sub(r"^QUOR_PASSWORD=\$\([^)]*\) ", "", command.splitlines()[0])[:100]
        if "--url" not in command:
            command = command.replace("bin/quor-call ", f"bin/quor-call --url {url} ")
        if SETTING.match(command):
            settings.append(command)
        run = subprocess.run(["bash", "-c", "set -e\nexport QUOR_REGISTRY=$PWD/instance/registry.reg\n"
                              + "".join(line + "\n" for line in settings) + command],
                             cwd=work, env=env, capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            fail(f"{where}: `{shown}` failed ({run.returncode}): {run.stderr.strip()[:500]}")
        if expected is not None and not matches(expected, run.stdout):
            fail(f"{where}: `{shown}` printed {run.stdout.strip()[:300]!r}, the example says {expected!r}")
        if called_method(command) == "Query":
            check_query_rows(run.stdout)
        print(f"readme check: ok: {where}: {shown}")


def run_console(block, where, work, env, instance, password):
    """Runs a "console" block as written, in a top folder of its own whose
    instance/registry.reg is the instance's with no service name stored (so
    "local", which run.sh points at this server), the administrator's
    password stored, and the console's trace file on to see the sign-in."""
    top = tempfile.mkdtemp(prefix="console.", dir=work)
    os.makedirs(os.path.join(top, "instance"))
    os.symlink(os.path.join(work, "build"), os.path.join(top, "build"))
    registry = os.path.join(top, "instance", "registry.reg")
    shutil.copyfile(os.path.join(instance, "registry.reg"), registry)
    with open(registry, "a") as f:
        f.write('\n[HKEY_LOCAL_MACHINE\\Software\\Velt]\n"Log"="on"\n')
        f.write('\n[HKEY_LOCAL_MACHINE\\Software\\Velt\\QuorService]\n"UserName"="administrator"\n'
                f'"Password"="{password}"\n')
    trace = os.path.join(top, "VeltLog.log")
    console_env = dict(env, QT_QPA_PLATFORM="offscreen")
    console_env.pop("QUOR_REGISTRY", None)  # the example names it
    console = subprocess.Popen(["bash", "-c", "set -e\n" + block], cwd=top, env=console_env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    signed_in = False
    deadline = time.time() + CONSOLE_LIMIT
    while time.time() < deadline and console.poll() is None:
        if os.path.exists(trace) and "OpenSession answered" in open(trace, errors="replace").read():
            signed_in = True
            break
        time.sleep(0.5)
    running = console.poll() is None
    if running:
        os.killpg(console.pid, signal.SIGTERM)
    try:
        console.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(console.pid, signal.SIGKILL)
        console.wait()
    if not signed_in:
        fail(f"{where}: quor-console did not sign in with its default service name"
             + ("" if running else f" (it exited with {console.returncode}: {console.stderr.read()[:300]})"),
             trace)
    print(f"readme check: ok: {where}: quor-console signed in to the service \"local\"")


SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def start_server(env, url, log, ca_file=None):
    """Starts run.sh with `env` and waits until `url` serves its WSDL."""
    context = ssl.create_default_context(cafile=ca_file) if ca_file else None
    with open(log, "a") as out:
        server = subprocess.Popen([os.path.join(ROOT, "scripts", "run.sh")], env=env, stdout=out,
                                  stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.time() + START_LIMIT
    while True:
        if server.poll() is not None:
            fail(f"run.sh stopped with {server.returncode} before the service answered", log)
        try:
            with urllib.request.urlopen(url + "?wsdl", timeout=5, context=context) as answer:
                if answer.status == 200:
                    return server
        except OSError:
            pass
        if time.time() > deadline:
            os.killpg(server.pid, signal.SIGKILL)
            fail("the service did not answer in time", log)
        time.sleep(1)


def stop_server(server, log):
    server.send_signal(signal.SIGTERM)
    code = server.wait(120)
    if code != 0:
        fail(f"quor-server stopped with {code}", log)


def main():
    examples = []  # (kind, block, where), in the order written
    for name, text in documents():
        examples += marked_blocks(name, text)
    called = {called_method(c) for kind, block, _ in examples if kind == "calls" for c, _ in call_steps(block)}
    for method in REQUIRED_CALLS:
        if method not in called:
            fail("no marked example runs " + (f"quor-call's {method}" if method else "quor-call's sign-in alone")
                 + " (README.md, docs/*.md)")
    if not any(kind == "console" for kind, _, _ in examples):
        fail("no marked example opens quor-console (README.md, docs/*.md)")

    work = tempfile.mkdtemp(prefix="quor-readme.")
    instance = os.path.join(work, "instance")
    port = free_port()
    url = f"http://127.0.0.1:{port}/QuorService/QuorServiceCore.sod"
    log = os.path.join(work, "run.log")
    env = dict(os.environ, QUOR_INSTANCE=instance, QUOR_PORT=str(port), QUOR_BUILD=BUILD)
    env.pop("QUOR_REGISTRY", None)
    server = None
    try:
        server = start_server(env, url, log)
        print(f"readme check: run.sh serves {url}")
        # The locator OpenSession answers reaches the same server.
        registry_text = open(os.path.join(instance, "registry.reg"), encoding="utf-8", errors="replace").read()
        locators = re.findall(r'^"qsc"="([^"]*)"', registry_text, re.M)
        if not locators:
            fail("run.sh wrote no locator (\"qsc\") into the service table")
        locator = locators[-1].replace("%s", socket.getfqdn(), 1)
        try:
            # One request to a running server: a limit only a hung one reaches.
            with urllib.request.urlopen(locator + "?wsdl", timeout=60) as answer:
                reached = answer.status == 200
        except OSError as e:
            reached = False
            print(f"readme check: {locator}: {e}", file=sys.stderr)
        if not reached:
            fail(f"the locator {locator} does not reach the server at {url}")
        print(f"readme check: ok: the locator {locator} reaches it")

        # The examples' paths are relative to the top of the tree: the same
        # names, pointing at this instance and build.
        os.makedirs(os.path.join(work, "build"))
        os.symlink(BUILD, os.path.join(work, "build", "release"))
        os.symlink(os.path.join(ROOT, "examples"), os.path.join(work, "examples"))
        password = open(os.path.join(instance, "administrator.password")).read().strip()
        tls = os.path.join(instance, "tls")
        secure_url = url.replace("http://", "https://", 1)
        settings = {}  # a document's variables, by its name
        for i, (kind, block, where) in enumerate(examples):
            document_settings = settings.setdefault(where.split(":")[0], [])
            if kind == "calls":
                run_calls(block, where, work, env, url, document_settings)
            elif kind == "https":
                if i == 0 or examples[i - 1][0] != "https":
                    # As the documentation says: stop run.sh, start it with a certificate.
                    stop_server(server, log)
                    server = None
                    if not all(os.path.isfile(os.path.join(tls, n)) for n in ("ca.pem", "server.pem", "server.key")):
                        fail(f"{where}: an https example needs instance/tls/ca.pem, server.pem and server.key, "
                             "made by an example before it")
                    tls_env = dict(env, QUOR_TLS_CERT=os.path.join(tls, "server.pem"),
                                   QUOR_TLS_KEY=os.path.join(tls, "server.key"))
                    server = start_server(tls_env, secure_url, log, os.path.join(tls, "ca.pem"))
                    print(f"readme check: run.sh serves {secure_url}")
                # A bundle without the test CA, which requests prefers to a
                # session's own unless the client says otherwise.
                https_env = dict(env, REQUESTS_CA_BUNDLE=SYSTEM_BUNDLE)
                run_calls(block, where, work, https_env, secure_url, document_settings)
                if i + 1 == len(examples) or examples[i + 1][0] != "https":
                    stop_server(server, log)
                    server = None
                    server = start_server(env, url, log)
                    print(f"readme check: run.sh serves {url} again")
            else:
                run_console(block, where, work, env, instance, password)

        stop_server(server, log)
        server = None
        print("readme check: passed")
    finally:
        if server is not None and server.poll() is None:
            os.killpg(server.pid, signal.SIGKILL)
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
