#!/usr/bin/env python3
"""An administrator's first day in the real console window, under Xvfb.

Prepares a temporary instance (scripts/instance.sh) and an SQLite database,
starts quor-server on a free loopback port, Xvfb on a free display and
quor-console on it, and drives the console with xdotool as a person would:
keys into the focused window, window titles to know what is open, and what
the console shows read back by copying it (Ctrl+C in its trees and fields):

  1. sign in through the logon dialog (administrator, the instance's password);
  2. Databases, "New Database Connection": the connection dialog with an ODBC
     string to the new database; "main" typed as its schema is refused (SQLite
     names no schema) and the name is left empty when asked again; after a
     refresh it is listed under Databases;
  3. the sample's table staff (Databases, sample, Tables): its unify-rule
     editor maps a column, saves, adds a New Destination on the new source's
     table, maps one of staff's columns onto one of that table's, saves; then
     "Reload Unify Tables";
  4. Users: its list shows the owner of the one Vesk object made beforehand;
  5. a destination mapping: the table customers(cust_id, name) of the source
     "shop" (made with "crm" before the server started) gets a rule whose
     destination is crm's contacts(id, email), "Left Inner Join", with cust_id
     mapped to id; saved, unify tables reloaded;
  5a. a PostgreSQL schema (QUOR_TEST_PG, which scripts/test_env.sh exports):
     the table sales.regions made outside the search path, a connection
     "areas" added with the schema "sales"; shop's table branches gets a rule
     whose destination is regions, its columns offered as Target Names and
     region_id mapped to id; the file names the destination's schema, and
     the Query of branches and sales' regions joins as mapped;
  6. that destination's join kind alone changed to "Left Outer Join", then
     Close: the editor asks, and Yes saves it;
  7. Native DB: a Vesk object locked beforehand (LockVO through quor-call)
     deleted from QUORVESK: the question names the record and who holds its
     lock, Yes deletes it and only it; the console closed.

Then, outside the console: the connection file in HomeDir/config, the rule
files in HomeDir/unifier (a destination's patterns name the source's columns
as rid and the destination's as lid), a Query through quor-call answering the
new source's rows, the unified answer of staff and people, and the join of
customers and contacts as mapped: Ann and Cy with their e-mail addresses. A
screenshot of each step goes to the output folder. Any failure exits non-zero
naming the step and the screenshot.

Usage: console_walk.py [--build DIR] [--out DIR]  (defaults: $QUOR_BUILD or
build/release, build/console-walk). Needs Xvfb, xdotool, xclip and
ImageMagick's import.
"""
import argparse
import glob
import os
import re
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCREEN = "1280x800x24"
NEW_DSN = "people"
OWNER = "dee"  # the owner of the Vesk object made before the walk
LOCKED = "Locked.000"  # the owner's second object, locked before Native DB deletes it
# The new source's table: ids 1 and 3 are also the sample's (Ann, Cy).
PEOPLE = [(1, "Ann", "ann@example.org"), (3, "Cy", "cy@example.org"), (9, "Zed", "zed@example.org")]
# Two sources present from the start: shop's customers are keyed cust_id,
# crm's contacts id; customers 1 and 3 have contacts (and contact 9 no
# customer), so the destination's left inner join gives two records.
CUSTOMERS = [(1, "Ann"), (2, "Bob"), (3, "Cy")]
CONTACTS = [(1, "ann@shop.example"), (3, "cy@shop.example"), (9, "zed@shop.example")]


class WalkFailure(Exception):
    pass


class Walk:
    def __init__(self, build, out):
        self.build = build
        self.out = out
        self.work = tempfile.mkdtemp(prefix="quor-walk.")
        self.instance = os.path.join(self.work, "instance")
        self.processes = []  # (name, Popen), stopped in reverse order
        self.step = "setup"
        self.shots = 0
        self.last_shot = None
        self.env = None
        self.console = None

    # ---- processes --------------------------------------------------------------------

    def start(self, name, argv, env, **kwargs):
        log = open(os.path.join(self.work, name + ".log"), "w")
        process = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   start_new_session=True, **kwargs)
        log.close()
        self.processes.append((name, process))
        return process

    def stop_all(self):
        for name, process in reversed(self.processes):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    process.wait(15)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        self.processes.clear()

    def log_tail(self, name, lines=30):
        path = os.path.join(self.work, name + ".log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])

    def run(self, argv, timeout=60, env=None, check=True):
        result = subprocess.run(argv, env=env or self.env, capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise WalkFailure(f"`{' '.join(argv[:3])} ...` failed ({result.returncode}): {result.stderr.strip()[:400]}")
        return result

    # ---- the screen -------------------------------------------------------------------

    def fail(self, message):
        raise WalkFailure(message)

    def shot(self, name):
        """A screenshot of the whole screen, once what was typed has been drawn."""
        time.sleep(0.4)
        self.shots += 1
        path = os.path.join(self.out, f"{self.shots:02d}-{name}.png")
        self.run(["import", "-window", "root", path], timeout=30)
        self.last_shot = path
        return path

    def xdo(self, *args, timeout=20):
        return self.run(["xdotool", *args], timeout=timeout).stdout

    def key(self, *keys):
        self.xdo("key", "--delay", "60", *keys)

    def type(self, text):
        self.xdo("type", "--delay", "25", "--", text, timeout=60)

    def windows(self, title):
        found = self.run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$"], timeout=10,
                         check=False)
        return found.stdout.split()

    # Waits for a window or for its end are limits that only a hung console
    # reaches; a busy machine is slow, not broken.
    def wait_window(self, title, timeout=120, refusals=("Error", "Warning")):
        """The window titled `title`; a message box titled as a refusal fails
        the step instead (its text is on the screenshot)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.windows(title)
            if found:
                return found[-1]
            for refusal in refusals:
                if refusal != title and self.windows(refusal):
                    self.fail(f"a \"{refusal}\" box appeared while waiting for \"{title}\"")
            if self.console and self.console.poll() is not None:
                self.fail(f"quor-console exited ({self.console.returncode}) while waiting for \"{title}\"")
            time.sleep(0.2)
        self.fail(f"no window \"{title}\" within {timeout} s")

    def wait_gone(self, window, title, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if window not in self.windows(title):
                return
            time.sleep(0.2)
        self.fail(f"the window \"{title}\" stayed open")

    def focus(self, window):
        # No window manager: the window a person would click on is given the focus.
        self.xdo("windowfocus", "--sync", window)
        time.sleep(0.2)

    def answer_box(self, title, name, timeout=120):
        """Waits for a message box titled `title`, screenshots it, presses Enter."""
        box = self.wait_window(title, timeout)
        self.focus(box)
        self.shot(name)
        self.key("Return")
        self.wait_gone(box, title)

    def copied(self):
        """What Ctrl+C copies from the focused widget, None when it copies
        nothing. The console owns the clipboard once it copied anything; the
        time it took it changes with every copy, and it answers a request for
        that time only after handling the keys sent before."""
        before = self.clipboard("TIMESTAMP")
        self.key("ctrl+c")
        after = self.clipboard("TIMESTAMP")
        if after is None or after == before:
            return None
        return self.clipboard("UTF8_STRING")

    def settle(self):
        """Returns once the console has handled every key sent so far: it
        answers a request for its clipboard's time only after them (it owns
        the clipboard once it copied anything)."""
        if self.clipboard("TIMESTAMP") is None:
            self.fail("the console does not own the clipboard, so nothing tells when it has handled the keys")

    def clipboard(self, target):
        try:
            result = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", target], env=self.env,
                                    capture_output=True, text=True, timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("the console did not answer for its clipboard within 30 s")
        return result.stdout if result.returncode == 0 else None

    def expect_copied(self, want, what):
        got = self.copied()
        if got != want:
            shown = f"\"{got}\"" if got is not None else "nothing it would copy"
            self.fail(f"{what}: expected \"{want}\", the console shows {shown}")

    def tab_to(self, text, limit=16):
        """Tabs through the window until the focused field copies as `text`."""
        for _ in range(limit):
            if self.copied() == text:
                return
            self.key("Tab")
        self.fail(f"no field showing \"{text}\" in the tab order")

    def tree_select(self, text):
        """Selects the visible tree item `text` by its first letter, pressed
        until it is the one selected (a letter moves to the next item that
        begins with it, however long the console took over the last one)."""
        for _ in range(8):
            if self.copied() == text:
                return
            time.sleep(0.5)  # after the tree's type-ahead interval: a search of its own
            self.key(text[0].lower())
        self.fail(f"no item \"{text}\" to select in the tree")

    def pick(self, choice):
        """Picks an entry of the focused drop-down list from its opened list."""
        self.key("alt+Down")
        # Open once the key is handled: the keys that follow go to the list.
        self.settle()
        self.type(choice)
        self.key("Return")
        self.settle()

    # ---- preparation ------------------------------------------------------------------

    def prepare(self):
        for tool in ("Xvfb", "xdotool", "xclip", "import"):
            if not shutil.which(tool):
                self.fail(f"{tool} is missing (scripts/install-deps.sh --tests installs it)")
        for binary in ("quor-server", "quor-console", "quor-call", "quor-instance"):
            if not os.access(os.path.join(self.build, "bin", binary), os.X_OK):
                self.fail(f"{self.build}/bin/{binary} is missing: build the release first (scripts/run.sh)")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}/QuorService/QuorServiceCore.sod"
        env = dict(os.environ, QUOR_PORT=str(self.port), QUOR_ADDRESS="127.0.0.1")
        for name in ("QUOR_TLS_CERT", "QUOR_TLS_KEY", "QUOR_REGISTRY", "QUOR_EVENTLOG"):
            env.pop(name, None)
        script = 'set -e; root="$1"; build="$2"; instance="$3"; . "$root/scripts/instance.sh"'
        self.run(["bash", "-c", script, "instance", ROOT, self.build, self.instance], env=env, timeout=120)
        self.password = open(os.path.join(self.instance, "administrator.password")).read().strip()
        self.registry = os.path.join(self.instance, "registry.reg")
        runtime = os.path.join(self.work, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env = dict(env, QUOR_REGISTRY=self.registry, XDG_RUNTIME_DIR=runtime, HOME=self.work,
                        QUOR_EVENTLOG=os.path.join(self.instance, "logs", "events.log"))
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)

        # The database the new connection reaches.
        self.database = os.path.join(self.work, NEW_DSN + ".db")
        with sqlite3.connect(self.database) as db:
            db.execute("CREATE TABLE people (id INTEGER PRIMARY KEY, fullname TEXT, email TEXT)")
            db.executemany("INSERT INTO people VALUES (?, ?, ?)", PEOPLE)
        # shop and crm, with their connection files, before the server reads
        # its configuration.
        for dsn, create, insert, rows in (
                ("shop", "CREATE TABLE customers (cust_id INTEGER PRIMARY KEY, name TEXT)",
                 "INSERT INTO customers VALUES (?, ?)", CUSTOMERS),
                ("crm", "CREATE TABLE contacts (id INTEGER PRIMARY KEY, email TEXT)",
                 "INSERT INTO contacts VALUES (?, ?)", CONTACTS)):
            path = os.path.join(self.work, dsn + ".db")
            with sqlite3.connect(path) as db:
                db.execute(create)
                db.executemany(insert, rows)
            with open(os.path.join(self.instance, "home", "config", dsn + ".xml"), "w") as f:
                f.write(f"<OLEDBSetting><Provider>MSDASQL.1</Provider><DataSource>{dsn}</DataSource>"
                        f"<InitialCatalog>main</InitialCatalog><ExtendedProperties>DRIVER={{SQLite3}};"
                        f"Database={path}</ExtendedProperties></OLEDBSetting>")

        bin_dir = os.path.join(self.build, "bin")
        self.server = self.start("server", [os.path.join(bin_dir, "quor-server"), "--address", "127.0.0.1", "--port",
                                            str(self.port), "--resource-url", "/QuorService/resource",
                                            "--resource-dir", os.path.join(self.instance, "resource")], self.env)
        deadline = time.time() + 60
        while True:
            if self.server.poll() is not None:
                self.fail(f"quor-server exited ({self.server.returncode}):\n{self.log_tail('server')}")
            try:
                with urllib.request.urlopen(self.url + "?wsdl", timeout=5) as answer:
                    if answer.status == 200:
                        break
            except OSError:
                pass
            if time.time() > deadline:
                self.fail("quor-server did not answer within 60 s")
            time.sleep(0.3)
        # Some user's client made a Vesk object: the Users node has someone to list.
        self.call("PutVOURI", f"vouser={OWNER}", "name=Desktop.000")

        # A display of its own: Xvfb picks a free number and writes it when ready.
        read_end, write_end = os.pipe()
        self.start("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN, "-nolisten", "tcp",
                            "-noreset"], self.env, pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        deadline = time.time() + 30
        while not number.endswith(b"\n") and time.time() < deadline:
            chunk = os.read(read_end, 16) if self._readable(read_end, deadline) else b""
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip().isdigit():
            self.fail(f"Xvfb gave no display:\n{self.log_tail('xvfb')}")
        self.env["DISPLAY"] = ":" + number.strip().decode()

    @staticmethod
    def _readable(fd, deadline):
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.time()))
        return bool(ready)

    def call(self, method, *params):
        return self.run([os.path.join(self.build, "bin", "quor-call"), "--url", self.url, "administrator", method,
                         *params], env=dict(self.env, QUOR_PASSWORD=self.password), timeout=120).stdout

    # ---- the walk ---------------------------------------------------------------------

    def sign_in(self):
        self.step = "1 sign in"
        self.console = self.start("console", [os.path.join(self.build, "bin", "quor-console")],
                                  dict(self.env, QT_QPA_PLATFORM="xcb"), cwd=self.work)
        logon = self.wait_window("Logon", 60)
        self.focus(logon)
        self.key("alt+u", "ctrl+a")
        self.type("administrator")
        self.key("alt+p", "ctrl+a")
        self.type(self.password)
        self.shot("logon")
        self.key("Return")
        self.wait_gone(logon, "Logon", 60)
        self.main = self.wait_window("Quor Console", 30)
        # Signed in once the tree shows its root; a refused sign-in shows its
        # reason, then the dialog again.
        deadline = time.time() + 60
        while True:
            for title in ("Error", "Information", "Logon"):
                if self.windows(title):
                    self.fail(f"the sign-in was not accepted (a \"{title}\" window is open)")
            self.focus(self.main)
            self.key("Home")
            if self.copied() == "Quor Server Manager":
                break
            if time.time() > deadline:
                self.fail("the tree shows no \"Quor Server Manager\" after signing in")
            time.sleep(0.5)
        folders = []
        for _ in range(4):
            self.key("Down")
            folders.append(self.copied())
        if folders != ["Databases", "Native DB", "Transformers", "Users"]:
            self.fail(f"the root's folders are {folders}")
        self.shot("signed-in")

    def add_data_source(self):
        self.step = "2 add a data source"
        self.focus(self.main)
        self.key("Home")
        self.tree_select("Databases")
        self.key("Menu")
        self.shot("databases-menu")
        self.key("n")  # &New Database Connection
        link = self.wait_window("Data Link Properties")
        self.focus(link)
        # Provider MSDASQL.1 is first; then Data Source, Extended Properties, Initial Catalog.
        odbc = f"DRIVER={{SQLite3}};Database={self.database}"
        for text, what in ((NEW_DSN, "Data Source"), (odbc, "Extended Properties"), ("main", "Initial Catalog")):
            self.key("Tab")
            self.type(text)
            self.key("ctrl+a")
            self.expect_copied(text, f"the connection dialog's {what}")
        self.shot("data-link")
        self.key("Return")  # OK: the dialog connects first
        # SQLite names no schema: "main" typed as one is refused with the
        # reason and asked again, and the name is then left empty.
        schema = self.wait_window("Database Schema")
        self.focus(schema)
        self.key("ctrl+a")
        self.type("main")
        self.key("ctrl+a")
        self.expect_copied("main", "the schema name typed")
        self.shot("schema")
        self.key("Return")
        self.answer_box("Error", "schema-refused")
        schema = self.wait_window("Database Schema")
        self.focus(schema)
        self.key("ctrl+a")
        self.expect_copied("main", "the schema name asked again")
        self.key("BackSpace")
        self.shot("schema-empty")
        self.key("Return")
        save = self.wait_window("Save Configuration File")
        self.focus(save)
        self.type(NEW_DSN)
        self.shot("save-configuration")
        self.key("Return")
        self.answer_box("Information", "config-reloaded")  # Configuration files reloaded.
        self.answer_box("Information", "database-added")  # New database added.  Please refresh ...
        self.focus(self.main)
        self.expect_copied("Databases", "the selected node after adding")
        # The refresh reads every connection file again, showing a progress
        # window meanwhile: the tree gets the keys once it is done and that
        # window has gone.
        self.key("F5")
        self.settle()
        for window in self.windows("Connecting . . ."):
            self.wait_gone(window, "Connecting . . .")
        self.focus(self.main)
        self.expect_copied("Databases", "the selected node after the refresh")
        self.key("Right")
        # The connections, down to the next folder.
        listed = []
        while len(listed) < 7:
            self.key("Down")
            listed.append(self.copied())
            if listed[-1] == "Native DB":
                break
        want = ["sample [main]", "shop [main]", "crm [main]", f"{NEW_DSN} [main]"]
        if sorted(listed[:-1]) != sorted(want):
            self.fail(f"under Databases after a refresh: {listed[:-1]}, not {want}")
        self.tree_select("Databases")
        self.shot("databases")

    def save_unify_rule(self):
        self.step = "3 save a unify rule"
        self.focus(self.main)
        self.key("Home")
        self.tree_select("Databases")
        self.tree_select("sample [main]")
        self.key("Right")
        self.tree_select("Tables")
        self.key("Tab", "Home")
        self.expect_copied("staff", "the first row of sample's Tables")
        self.shot("tables")
        self.key("Return")
        editor = self.wait_window("staff")
        self.focus(editor)
        # The table's first rows, through the service.
        self.tab_to("Data (First 5 rows)")
        self.key("Tab", "Home")
        self.expect_copied("1", "the editor's first row")
        self.key("End")
        self.expect_copied("3", "the editor's last row")
        self.shot("unify-editor")

        # The Default page: the source's column name becomes "person".
        self.tab_to("Unify Rule")
        self.key("Tab", "Tab", "Tab", "Home", "Down")  # Destination, Unify Rule, the columns
        self.expect_copied("name", "the source's second column")
        self.map_column("person", editor)
        self.key("Tab", "Tab", "space")  # Close, Save
        self.answer_box("Information", "source-saved")  # ... saved as HomeDir/unifier/staff.xml
        self.focus(editor)

        # A destination on the new source's table.
        self.tab_to("Data (First 5 rows)")
        self.key("shift+Tab", "space")  # New Destination, the last button
        self.settle()
        self.tab_to("Unify Rule")
        self.key("Tab", "Tab", "Tab")  # Destination, Provider, DSN
        self.pick(NEW_DSN)
        self.key("Tab")
        self.pick("main")
        self.key("Tab")
        self.pick("people")
        self.key("Tab", "Tab", "Home")  # Unify Rule, the columns
        # The source's columns, to be named as the destination's.
        self.expect_copied("id", "the source's first column on the destination's page")
        self.key("Down")
        self.expect_copied("name", "the source's second column on the destination's page")
        self.map_column("fullname", editor)
        self.shot("destination")
        self.save_close_and_reload(editor, "staff", "rule-saved", "unify-reloaded", menu_shot="reload-menu")

    def save_close_and_reload(self, editor, table, saved, reloaded, menu_shot=None):
        """Saves the rule, closes the editor (which must ask nothing, all
        being saved) and has the service reload its unify tables."""
        self.key("Tab", "Tab", "space")  # Close, Save
        self.answer_box("Information", saved)
        self.focus(editor)
        self.key("Escape")
        self.wait_gone(editor, table)
        for title in ("Warning", "Error"):
            if self.windows(title):
                self.fail(f"closing the editor asked something (\"{title}\"): the rule was not saved")

        # The service reads the new rule once told to. The list has the
        # focus still: back to the tree.
        self.focus(self.main)
        self.key("shift+Tab", "Home")
        self.expect_copied("Quor Server Manager", "the root")
        self.key("Menu", "k", "Down", "Down")  # All Tasks: the third reload
        if menu_shot:
            self.shot(menu_shot)
        self.key("Return")
        self.answer_box("Information", reloaded)  # Unify tables reloaded.

    def map_column(self, target, editor):
        """Opens the target dialog of the selected column and names its target."""
        self.key("Return")
        dialog = self.wait_window("Target Field")
        self.focus(dialog)
        self.key("ctrl+a")
        self.type(target)
        self.key("ctrl+a")
        self.expect_copied(target, "the Target Name")
        self.shot("target-field")
        self.key("Return")
        self.wait_gone(dialog, "Target Field")
        if self.windows("Error"):
            self.fail("the target name was refused")
        self.focus(editor)

    def open_users(self):
        self.step = "4 open Users"
        self.focus(self.main)
        self.key("Home")
        self.tree_select("Users")
        self.key("Tab", "Home")
        self.expect_copied(OWNER, "the Users pane's first row")
        self.shot("users")

    def open_customers_editor(self):
        """From the root, shop's Tables, customers opened in the unify rule editor."""
        self.tree_select("Databases")
        self.tree_select("shop [main]")
        self.key("Right")
        self.tree_select("Tables")
        self.key("Tab", "Home")
        self.expect_copied("customers", "the first row of shop's Tables")
        self.key("Return")
        editor = self.wait_window("customers")
        self.focus(editor)
        return editor

    def map_destination(self):
        self.step = "5 map a destination"
        self.focus(self.main)
        self.key("shift+Tab", "Home")  # from the Users list back to the tree
        self.expect_copied("Quor Server Manager", "the root")
        editor = self.open_customers_editor()

        # The Default page names the source's "name" as it is, so that the
        # service picks the rule for customers.
        self.tab_to("Unify Rule")
        self.key("Tab", "Tab", "Tab", "Home")  # Destination, Unify Rule, the columns
        self.expect_copied("cust_id", "customers' first column")
        self.key("Down")
        self.expect_copied("name", "customers' second column")
        self.map_column("name", editor)
        self.key("Tab", "Tab", "space")  # Close, Save
        self.answer_box("Information", "customers-saved")
        self.focus(editor)

        # The destination: crm's contacts, cust_id named as its id.
        self.tab_to("Data (First 5 rows)")
        self.key("shift+Tab", "space")  # New Destination
        self.settle()
        self.tab_to("Unify Rule")
        self.key("Tab", "Tab", "Tab")  # Destination, Provider, DSN
        self.pick("crm")
        self.key("Tab")
        self.pick("main")
        self.key("Tab")
        self.pick("contacts")
        self.key("Tab", "Tab", "Home")  # Unify Rule ("Left Inner Join" for a new destination), the columns
        self.expect_copied("cust_id", "customers' first column on the destination's page")
        self.map_column("id", editor)
        self.shot("customers-destination")
        self.save_close_and_reload(editor, "customers", "customers-destination-saved", "customers-reloaded")

    def pg_schema_destination(self):
        self.step = "a destination in a PostgreSQL schema"
        odbc = os.environ.get("QUOR_TEST_PG", "")
        if not odbc:
            self.fail("QUOR_TEST_PG is not set: run the walk with PostgreSQL up (scripts/test_env.sh)")
        items = dict(part.split("=", 1) for part in odbc.split(";") if "=" in part)
        psql = ["psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-h", items["Server"], "-p", items["Port"],
                "-U", items["UID"], "-d", items["Database"], "-c"]
        pg_env = dict(self.env, PGPASSWORD=items["PWD"])
        regions = [(1, "North"), (3, "South"), (4, "West")]
        branches = [(1, "Oslo"), (2, "Rome"), (3, "Lima")]
        self.run(psql + ["DROP SCHEMA IF EXISTS sales CASCADE; CREATE SCHEMA sales; "
                         "CREATE TABLE sales.regions (id INTEGER PRIMARY KEY, region TEXT); INSERT INTO sales.regions "
                         "VALUES " + ", ".join(f"({i}, '{r}')" for i, r in regions)], env=pg_env)
        with sqlite3.connect(os.path.join(self.work, "shop.db")) as db:
            db.execute("CREATE TABLE branches (region_id INTEGER PRIMARY KEY, city TEXT)")
            db.executemany("INSERT INTO branches VALUES (?, ?)", branches)

        # The connection, its schema typed when asked.
        self.focus(self.main)
        self.key("Home")
        if self.copied() != "Quor Server Manager":
            self.key("shift+Tab", "Home")  # from a list back to the tree
        self.expect_copied("Quor Server Manager", "the root")
        self.tree_select("Databases")
        self.key("Menu", "n")  # New Database Connection
        link = self.wait_window("Data Link Properties")
        self.focus(link)
        for text, what in (("areas", "Data Source"), (odbc, "Extended Properties")):
            self.key("Tab")
            self.type(text)
            self.key("ctrl+a")
            self.expect_copied(text, f"the connection dialog's {what}")
        self.key("Return")
        schema = self.wait_window("Database Schema")
        self.focus(schema)
        self.key("ctrl+a")
        self.type("sales")
        self.shot("pg-schema")
        self.key("Return")
        save = self.wait_window("Save Configuration File")
        self.focus(save)
        self.type("areas")
        self.key("Return")
        self.answer_box("Information", "pg-config-reloaded")
        self.answer_box("Information", "pg-database-added")
        self.focus(self.main)
        self.key("F5")
        self.settle()
        for window in self.windows("Connecting . . ."):
            self.wait_gone(window, "Connecting . . .")
        self.focus(self.main)
        self.expect_copied("Databases", "the selected node after the refresh")
        # Right expands the node, or goes to its first child when it is open.
        self.key("Right")
        listed = [self.copied()]
        if listed[0] == "Databases":
            listed = []
        while len(listed) < 9 and (not listed or listed[-1] != "Native DB"):
            self.key("Down")
            listed.append(self.copied())
        if "areas [sales]" not in listed:
            self.fail(f"under Databases after a refresh: {listed[:-1]}, no \"areas [sales]\"")

        # shop's branches in the editor: its Default page maps its key.
        self.tree_select("Databases")
        self.tree_select("shop [main]")
        self.key("Right")
        self.tree_select("Tables")
        self.key("Tab", "Home")
        for _ in range(4):
            if self.copied() == "branches":
                break
            self.key("Down")
        self.expect_copied("branches", "a row of shop's Tables")
        self.key("Return")
        editor = self.wait_window("branches")
        self.focus(editor)
        self.tab_to("Unify Rule")
        self.key("Tab", "Tab", "Tab", "Home")  # Destination, Unify Rule, the columns
        self.expect_copied("region_id", "branches' first column")
        self.map_column("region_id", editor)
        self.key("Tab", "Tab", "space")  # Close, Save
        self.answer_box("Information", "branches-saved")
        self.focus(editor)

        # The destination: the schema's table, its columns offered by name.
        self.tab_to("Data (First 5 rows)")
        self.key("shift+Tab", "space")  # New Destination
        self.settle()
        self.tab_to("Unify Rule")
        self.key("Tab", "Tab", "Tab")  # Destination, Provider, DSN
        self.pick("areas")
        self.key("Tab")
        self.pick("sales")
        self.key("Tab")
        self.pick("regions")
        self.key("Tab", "Tab", "Home")  # Unify Rule, the columns
        self.expect_copied("region_id", "branches' first column on the destination's page")
        self.key("Return")
        dialog = self.wait_window("Target Field")
        self.focus(dialog)
        # Emptied, then picked from the list: only an offered name arrives
        # whole from its first letter.
        self.key("ctrl+a", "BackSpace")
        self.pick("i")
        self.key("ctrl+a")
        self.expect_copied("id", "the Target Name picked from the destination's columns")
        self.shot("pg-target-field")
        self.key("Return")
        self.wait_gone(dialog, "Target Field")
        self.focus(editor)
        self.shot("pg-destination")
        self.save_close_and_reload(editor, "branches", "pg-destination-saved", "pg-reloaded")

        rule_path = os.path.join(self.instance, "home", "unifier", "branches.xml")
        destinations = ET.parse(rule_path).getroot().findall("destination") if os.path.exists(rule_path) else []
        where = [(d.findtext("Dsn"), d.findtext("schema"), d.findtext("unify"), d.find("table").get("name"),
                  [(p.findtext("lid"), p.findtext("rid")) for p in d.find("table")]) for d in destinations]
        if where != [("areas", "sales", "Left Inner Join", "regions", [("id", "region_id")])]:
            self.fail(f"{rule_path}: the destinations are {where}, not sales' regions with region_id as id")
        answer = self.call("Query", "sqlstmt=<query><get><content>record</content><target><provider>MSDASQL.1"
                                    "</provider><dsn>shop</dsn><catalog>main</catalog><table>branches</table>"
                                    "</target><target><provider>MSDASQL.1</provider><dsn>areas</dsn><catalog>sales"
                                    "</catalog><table>regions</table></target></get></query>")
        try:
            root = ET.fromstring(answer.strip())
        except ET.ParseError as e:
            self.fail(f"the answer is not XML ({e}): {answer[:300]}")
        kinds = [t.get("unify") for t in root.iter("table")]
        seen = sorted(tuple(c.text or "" for c in r.iter("column")) for r in root.iter("record"))
        names = dict(regions)
        want = sorted((str(i), city, names[i]) for i, city in branches if i in names)
        if kinds != ["Left Inner Join"] or seen != want:
            self.fail(f"the join of branches and sales.regions is {answer.strip()[:600]}: not the records {want} "
                      "of one table joined \"Left Inner Join\"")
        self.run(psql + ["DROP SCHEMA sales CASCADE"], env=pg_env)

    def change_join_kind(self):
        self.step = "6 change the join kind alone"
        self.focus(self.main)
        self.key("Home")
        self.expect_copied("Quor Server Manager", "the root")
        editor = self.open_customers_editor()
        self.tab_to("Unify Rule")
        self.key("Tab")  # Destination
        self.pick("Destination 1")
        # Provider, DSN, Catalog/Schema, Table, Unify Rule (a drop-down copies
        # nothing: the file tells what was picked).
        self.key("Tab", "Tab", "Tab", "Tab", "Tab")
        self.pick("Left Outer Join")
        self.shot("join-kind")
        # Close asks about the change; Yes (the default) saves it.
        self.key("Escape")
        self.answer_box("Warning", "join-kind-save?")
        self.answer_box("Information", "join-kind-saved")
        self.wait_gone(editor, "customers")

    def delete_locked_object(self):
        self.step = "7 delete a locked object in Native DB"
        uri = f"urn:vocontent:vodb000:{OWNER}-{LOCKED}"
        self.call("PutVOURI", f"vouser={OWNER}", f"name={LOCKED}")
        self.call("LockVO", f"uri={uri}")  # held by the administrator quor-call signs in as
        # The focus is where the last step left it (the Tables list): back
        # to the tree.
        self.focus(self.main)
        for _ in range(4):
            self.key("Home")
            if self.copied() == "Quor Server Manager":
                break
            self.key("shift+Tab")
        else:
            self.fail("the tree's root could not be reached")
        self.tree_select("Native DB")
        self.key("Tab", "Home")
        self.expect_copied("VODB", "Native DB's first row")
        self.key("Return")
        dialog = self.wait_window("QUORVESK")
        self.focus(dialog)
        self.tab_to("Data")
        # The grid: dee's Desktop.000, then the locked object, in the order made.
        self.key("Tab", "Home", "Down")
        self.expect_copied(OWNER, "the locked object's row")
        self.shot("native-db-quorvesk")
        self.key("Tab", "space")  # Delete
        box = self.wait_window("Warning")
        self.focus(box)
        question = self.copied() or ""
        self.shot("native-db-delete?")
        for want in (f"VOUSER {OWNER}, NAME {LOCKED}", "locked by administrator"):
            if want not in question:
                self.fail(f"the delete question does not name \"{want}\": {question!r}")
        if "Desktop.000" in question:
            self.fail(f"the delete question names a record not selected: {question!r}")
        self.key("Return")  # Yes
        self.wait_gone(box, "Warning")
        self.answer_box("Information", "native-db-deleted")  # 1 record(s) deleted.
        self.focus(dialog)
        self.key("Escape")
        self.wait_gone(dialog, "QUORVESK")
        # Gone from the repository, and only it.
        for name, kept in ((LOCKED, False), ("Desktop.000", True)):
            answer = self.run([os.path.join(self.build, "bin", "quor-call"), "--url", self.url, "administrator",
                               "GetVOURI", f"vouser={OWNER}", f"name={name}"],
                              env=dict(self.env, QUOR_PASSWORD=self.password), timeout=120, check=False)
            listed = f"urn:vocontent:vodb000:{OWNER}-{name}" in answer.stdout
            if listed != kept:
                self.fail(f"after the delete {OWNER}'s {name} is {'gone' if kept else 'still there'}: "
                          f"{answer.stdout.strip()[:200]} {answer.stderr.strip()[:200]}")

    def exit_console(self):
        self.step = "exit the console"
        self.focus(self.main)
        self.key("ctrl+q")  # File, Exit
        try:
            self.console.wait(30)
        except subprocess.TimeoutExpired:
            self.fail("quor-console did not exit within 30 s of File, Exit")
        if self.console.returncode != 0:
            self.fail(f"quor-console exited with {self.console.returncode}:\n{self.log_tail('console')}")

    # ---- outside the console ----------------------------------------------------------

    def check_files(self):
        self.step = "checks: files"
        home = os.path.join(self.instance, "home")
        config = os.path.join(home, "config", NEW_DSN + ".xml")
        if not os.path.exists(config):
            self.fail(f"no connection file {config}; config/ holds {sorted(os.listdir(os.path.dirname(config)))}")
        setting = ET.parse(config).getroot()
        fields = {child.tag: (child.text or "") for child in setting}
        want = {"Provider": "MSDASQL.1", "DataSource": NEW_DSN, "InitialCatalog": "main",
                "ExtendedProperties": f"DRIVER={{SQLite3}};Database={self.database}"}
        wrong = {k: fields.get(k) for k, v in want.items() if fields.get(k) != v}
        if setting.tag != "OLEDBSetting" or wrong:
            self.fail(f"{config}: {setting.tag}, unexpected {wrong}")

        rule_path = os.path.join(home, "unifier", "staff.xml")
        if not os.path.exists(rule_path):
            self.fail(f"no rule file {rule_path}")
        rule = ET.parse(rule_path).getroot()

        def patterns(page):
            table = page.find("table")
            return table.get("name") if table is not None else None, [
                (p.findtext("lid"), p.findtext("rid")) for p in (table if table is not None else [])]

        source = (rule.findtext("Provider"), rule.findtext("Dsn"), rule.findtext("Catalog"))
        if rule.tag != "unifyrule" or source != ("MSDASQL.1", "sample", "main"):
            self.fail(f"{rule_path}: {rule.tag} on {source}, not the sample's staff")
        if patterns(rule) != ("staff", [("person", "name")]):
            self.fail(f"{rule_path}: the source's mapping is {patterns(rule)}")
        destinations = rule.findall("destination")
        if len(destinations) != 1:
            self.fail(f"{rule_path}: {len(destinations)} destinations, not one")
        destination = destinations[0]
        where = (destination.findtext("Provider"), destination.findtext("Dsn"), destination.findtext("Catalog"))
        if where != ("MSDASQL.1", NEW_DSN, "main"):
            self.fail(f"{rule_path}: the destination is {where}")
        # The destination's pattern names the destination's own column.
        # The destination's pattern: the source's column (rid) under the
        # destination's name (lid).
        if patterns(destination) != ("people", [("fullname", "name")]):
            self.fail(f"{rule_path}: the destination's mapping is {patterns(destination)}, "
                      "not staff's name as people's fullname")

        rule_path = os.path.join(home, "unifier", "customers.xml")
        if not os.path.exists(rule_path):
            self.fail(f"no rule file {rule_path}")
        rule = ET.parse(rule_path).getroot()
        source = (rule.findtext("Provider"), rule.findtext("Dsn"), rule.findtext("Catalog"))
        if rule.tag != "unifyrule" or source != ("MSDASQL.1", "shop", "main") or \
                patterns(rule) != ("customers", [("name", "name")]):
            self.fail(f"{rule_path}: {rule.tag} on {source} mapping {patterns(rule)}")
        destinations = rule.findall("destination")
        where = [(d.findtext("Provider"), d.findtext("Dsn"), d.findtext("Catalog"), d.findtext("unify"),
                  patterns(d)) for d in destinations]
        if where != [("MSDASQL.1", "crm", "main", "Left Outer Join", ("contacts", [("id", "cust_id")]))]:
            self.fail(f"{rule_path}: the destinations are {where}, not crm's contacts with cust_id as id")

    def check_queries(self):
        self.step = "checks: queries"

        def target(dsn, table):
            return (f"<target><provider>MSDASQL.1</provider><dsn>{dsn}</dsn><catalog>main</catalog>"
                    f"<table>{table}</table></target>")

        def tables(answer):
            try:
                root = ET.fromstring(answer.strip())
            except ET.ParseError as e:
                self.fail(f"the answer is not XML ({e}): {answer[:300]}")
            return [(t.get("name"), [{c.get("name"): c.text or "" for c in r.iter("column")}
                                     for r in t.iter("record")]) for t in root.iter("table")]

        answer = self.call("Query", f"sqlstmt=<query><get><content>record</content>{target(NEW_DSN, 'people')}"
                                    "</get></query>")
        got = tables(answer)
        want = [("people", [{"id": str(i), "fullname": n, "email": e} for i, n, e in PEOPLE])]
        if got != want:
            self.fail(f"the new source answers {got}, not {want}")
        # Both tables unified by the rule's destination: its join kind
        # (Left Inner Join) on the column they share keeps the ids both have.
        answer = self.call("Query", "sqlstmt=<query><get><content>record</content>"
                                    f"{target('sample', 'staff')}{target(NEW_DSN, 'people')}</get></query>")
        got = tables(answer)
        rows = [(r.get("id"), r.get("email")) for _, records in got for r in records]
        if [name for name, _ in got] != ["staff & people"] or rows != [("1", PEOPLE[0][2]), ("3", PEOPLE[1][2])]:
            self.fail(f"the unified answer is {got}: not one table \"staff & people\" of ids 1 and 3 with "
                      "their e-mail addresses")
        # customers and contacts joined as mapped: cust_id is contacts' id,
        # and the left inner join keeps the customers that have a contact
        # (the service has not reloaded the rule since its join kind changed).
        answer = self.call("Query", "sqlstmt=<query><get><content>record</content>"
                                    f"{target('shop', 'customers')}{target('crm', 'contacts')}</get></query>")
        got = tables(answer)
        records = [record for _, table in got for record in table]
        emails = dict(CONTACTS)
        want = sorted((str(i), name, emails[i]) for i, name in CUSTOMERS if i in emails)
        seen = sorted((r.get("id"), r.get("name"), r.get("email")) for r in records)
        if seen != want:
            self.fail(f"the join of customers and contacts is {got}: not the records (id, name, email) {want}")

    def stop_server(self):
        self.step = "checks: server stop"
        self.server.send_signal(signal.SIGTERM)
        try:
            code = self.server.wait(120)
        except subprocess.TimeoutExpired:
            self.fail("quor-server did not stop within 120 s of SIGTERM")
        if code != 0:
            self.fail(f"quor-server stopped with {code}:\n{self.log_tail('server')}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.environ.get("QUOR_BUILD", os.path.join(ROOT, "build", "release")))
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "console-walk"))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    for old in glob.glob(os.path.join(out, "*.png")):
        os.remove(old)

    # A stop from outside ends the walk through the cleanup below.
    def stopped(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, stopped)
    signal.signal(signal.SIGHUP, stopped)

    started = time.time()
    walk = Walk(build, out)
    try:
        walk.prepare()
        walk.sign_in()
        walk.add_data_source()
        walk.save_unify_rule()
        walk.open_users()
        walk.map_destination()
        walk.pg_schema_destination()
        walk.change_join_kind()
        walk.delete_locked_object()
        walk.exit_console()
        walk.check_files()
        walk.check_queries()
        walk.stop_server()
    except (WalkFailure, subprocess.TimeoutExpired) as e:
        shot = f"last screenshot {walk.last_shot}" if walk.last_shot else "no screenshot"
        if walk.console and walk.console.poll() is None:
            try:
                shot = "screenshot " + walk.shot("failed")
            except (WalkFailure, subprocess.TimeoutExpired):
                pass
        print(f"console walk: FAILED at step {walk.step}: {e}", file=sys.stderr)
        print(f"console walk: {shot}", file=sys.stderr)
        for name in ("console", "server"):
            tail = walk.log_tail(name, 15).strip()
            if tail:
                print(f"console walk: the end of {name}'s output:\n{tail}", file=sys.stderr)
        return 1
    finally:
        walk.stop_all()
        shutil.rmtree(walk.work, ignore_errors=True)
    print(f"console walk: passed in {time.time() - started:.0f} s; {walk.shots} screenshots in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
