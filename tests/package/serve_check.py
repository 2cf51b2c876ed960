"""The server as the package installs it in a clean Debian 12 root (the argument), run there by
chroot, so with only the libraries its declared dependencies brought: it serves with the test
PostgreSQL and object store, and its role command reaches the database. Run by check.sh in
network, pid and mount namespaces of its own (tests/integration/run_isolated)."""
import os
import subprocess
import sys
from pathlib import Path

import quillmoor_harness as h

ROOT = Path(sys.argv.pop(1)).resolve()


class InstalledPackage(h.IntegrationTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The root sees the PostgreSQL socket folder at its own path; the mount is this namespace's.
        socket_dir = os.environ["QUILLMOOR_TEST_PG_HOST"]
        inside = ROOT / socket_dir.lstrip("/")
        inside.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "--bind", socket_dir, str(inside)], check=True)
        wrapper = h.make_tmpdir("quillmoor-package-") / "quillmoor_server"
        wrapper.write_text(f'#!/bin/sh\nexec chroot "{ROOT}" /usr/bin/quillmoor_server "$@"\n')
        wrapper.chmod(0o755)
        os.environ["QUILLMOOR_SERVER_BIN"] = str(wrapper)

    def test_serves_with_the_test_services(self):
        dsn = self.fresh_database("package")
        server = self.start_server(h.server_env(dsn, JWT_SECRET="package-check"), wait_ports=(8080, 8090))
        status, _, body = h.http_request("GET", "http://127.0.0.1:8090/api/test/ping")
        self.assertEqual(status, 200, body)
        self.assertIn("Serving gRPC-Gateway on http://0.0.0.0:8090", server.log_messages())
        server.stop()
        self.assertEqual(server.proc.returncode, 0, server.stderr_text())

    def test_the_role_command_reaches_the_database(self):
        proc = h.run_command(["roles", "list", "nobody@example.com"], {"DATABASE_URL": self.fresh_database("roles")},
                             cwd=self.tmp)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                         (1, "", 'No account has the e-mail "nobody@example.com"\n'))


if __name__ == "__main__":
    h.main()
