import os

if __name__ == "__main__":
    if os.environ.get("__VANTELO_BOOTSTRAP") == "1" and "__VANTELO_RUN" in os.environ:
        # The re-executed launcher: straight to the program (see _bootstrap).
        from vantelo import _bootstrap

        _bootstrap.run_handed_over()
    else:
        from vantelo._cli import main

        main()
