"""``vantelo kernel install|uninstall``: a Jupyter kernel that runs under the
profiler.

The library must be loaded when the interpreter starts, so a running kernel
cannot be profiled after the fact. The kernel spec written here starts the
IPython kernel through the launcher in multiple-jobs mode (``vantelo run
--multiple-jobs -m ipykernel_launcher``): preloaded, with the library built
for the interpreter that kernel.json names, and no job of its own. In that kernel
``%load_ext vantelo`` gives ``%%vantelo``, which runs one cell as a job
(see ``_notebook``).

Jupyter's packages are imported here and in the magic only, never on the
way of ``vantelo run``.
"""

import argparse
import json
import os
import re
import shutil
import sys
import tempfile

from . import _library

EXIT_USAGE = 2
DEFAULT_NAME = "vantelo"
# The launcher's settings a kernel keeps from the environment it was
# installed from: which library, which build, which stack source.
_KEPT_SETTINGS = (_library.LIBRARY_ENV, _library.CHECKED_ENV, "VANTELO_STACKS")
# What Jupyter accepts as a kernel's name.
_NAME = re.compile(r"^[a-z0-9._-]+$")


class KernelError(Exception):
    pass


def default_display_name():
    return "Python %d.%d (vantelo)" % sys.version_info[:2]


def kernel_command(python=None):
    """The kernel's command line, as kernel.json's ``argv``."""
    return [python or sys.executable, "-m", "vantelo", "run", "--multiple-jobs", "-m", "ipykernel_launcher",
            "-f", "{connection_file}"]


def is_profiled_kernel(argv):
    """Whether a kernel.json's ``argv`` is one this command writes."""
    return isinstance(argv, list) and argv[1:5] == ["-m", "vantelo", "run", "--multiple-jobs"]


def _package_root():
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _installed_roots():
    """Where the interpreter finds installed packages on its own."""
    import site
    import sysconfig

    roots = [sysconfig.get_paths().get(k) for k in ("purelib", "platlib")]
    roots += list(getattr(site, "getsitepackages", lambda: [])())
    if site.ENABLE_USER_SITE:
        roots.append(site.getusersitepackages())
    return {os.path.realpath(r) for r in roots if r}


def kernel_environment(environ=None):
    """kernel.json's ``env``: the package's directory on PYTHONPATH when the
    interpreter would not find it alone (a checkout), and the launcher's
    settings given in ``environ``."""
    environ = os.environ if environ is None else environ
    env = {}
    root = _package_root()
    if os.path.realpath(root) not in _installed_roots():
        env["PYTHONPATH"] = root
    for name in _KEPT_SETTINGS:
        if environ.get(name):
            env[name] = environ[name]
    return env


def _spec_manager():
    try:
        from jupyter_client.kernelspec import KernelSpecManager
    except ImportError as e:
        raise KernelError("Jupyter's kernel machinery is not installed for %s (%s); install jupyter_client "
                          "(Debian: python3-jupyter-client)" % (sys.executable, e)) from None
    return KernelSpecManager()


def install(name=DEFAULT_NAME, display_name=None, user=False, prefix=None):
    """Writes the kernel spec; returns the directory it went to."""
    if not _NAME.match(name):
        raise KernelError("kernel name %r: use lower-case letters, digits, '.', '_' and '-'" % name)
    # Found, not imported: importing it loads the debugger's machinery,
    # which prints warnings about this interpreter.
    import importlib.util

    kernel_package = importlib.util.find_spec("ipykernel")
    if kernel_package is None or not kernel_package.submodule_search_locations:
        raise KernelError("the IPython kernel is not installed for %s; install ipykernel "
                          "(Debian: python3-ipykernel)" % sys.executable)
    try:
        _library.library_path()  # the launcher looks it up again each time the kernel starts
    except _library.LibraryNotFound as e:
        raise KernelError(str(e)) from None
    manager = _spec_manager()
    spec = {
        "argv": kernel_command(),
        "display_name": display_name or default_display_name(),
        "language": "python",
        "env": kernel_environment(),
        # The debugger traces every line, which is not what a profiled
        # kernel is for; it stays off.
        "metadata": {"debugger": False},
    }
    staging = tempfile.mkdtemp(prefix="vantelo-kernel-")
    try:
        source = os.path.join(staging, name)
        os.mkdir(source)
        # The IPython kernel's logos, so Jupyter shows the usual icon.
        resources = os.path.join(list(kernel_package.submodule_search_locations)[0], "resources")
        for logo in os.listdir(resources) if os.path.isdir(resources) else ():
            if logo.startswith("logo-"):
                shutil.copy(os.path.join(resources, logo), source)
        with open(os.path.join(source, "kernel.json"), "w", encoding="utf-8") as f:
            json.dump(spec, f, indent=1)
        try:
            return manager.install_kernel_spec(source, name, user=user, replace=True, prefix=prefix)
        except OSError as e:
            hint = "" if user or prefix else "; use --user, or --sys-prefix for this environment"
            raise KernelError("cannot install the kernel spec: %s%s" % (e.strerror or e, hint)) from None
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def uninstall(name=DEFAULT_NAME):
    """Removes the kernel spec ``name`` (only one this command wrote);
    returns the directory removed."""
    manager = _spec_manager()
    manager.ensure_native_kernel = False
    directory = manager.find_kernel_specs().get(name)
    if directory is None:
        raise KernelError("no kernel named %s is installed" % name)
    try:
        with open(os.path.join(directory, "kernel.json"), encoding="utf-8") as f:
            argv = json.load(f).get("argv")
    except (OSError, ValueError, AttributeError):
        argv = None
    if not is_profiled_kernel(argv):
        raise KernelError("the kernel %s in %s does not run under the profiler; not removed" % (name, directory))
    try:
        return manager.remove_kernel_spec(name)
    except OSError as e:
        raise KernelError("cannot remove %s: %s" % (directory, e.strerror or e)) from None


def _parser():
    class _Parser(argparse.ArgumentParser):
        def error(self, message):  # one line, no usage dump
            sys.stderr.write("vantelo kernel: error: %s\n" % message)
            sys.exit(EXIT_USAGE)

    p = _Parser(prog="vantelo kernel", description="Install or remove a Jupyter kernel that runs under the profiler.")
    sub = p.add_subparsers(dest="action", metavar="{install,uninstall}", parser_class=_Parser)
    add = sub.add_parser("install", help="install the kernel spec (then %%load_ext vantelo and %%%%vantelo in a cell)")
    where = add.add_mutually_exclusive_group()
    where.add_argument("--user", action="store_true", help="for this user only")
    where.add_argument("--sys-prefix", action="store_true", help="into this Python environment (%s)" % sys.prefix)
    add.add_argument("--name", default=DEFAULT_NAME, help="the kernel's name (default: %(default)s)")
    add.add_argument("--display-name", metavar="TEXT",
                     help="the name Jupyter shows (default: %s)" % default_display_name())
    remove = sub.add_parser("uninstall", help="remove the kernel spec")
    remove.add_argument("--name", default=DEFAULT_NAME, help="the kernel's name (default: %(default)s)")
    return p


def main(argv):
    args = _parser().parse_args(argv)
    try:
        if args.action == "install":
            directory = install(args.name, args.display_name, user=args.user,
                                prefix=sys.prefix if args.sys_prefix else None)
            print("Installed the kernel %s in %s: choose \"%s\" as the notebook's kernel, then run "
                  "%%load_ext vantelo and start a cell with %%%%vantelo."
                  % (args.name, directory, args.display_name or default_display_name()))
        elif args.action == "uninstall":
            print("Removed the kernel %s from %s." % (args.name, uninstall(args.name)))
        else:
            _parser().print_help(sys.stderr)
            sys.exit(EXIT_USAGE)
    except KernelError as e:
        sys.stderr.write("vantelo kernel: error: %s\n" % e)
        sys.exit(EXIT_USAGE)
