"""The tool's shared Rich console.

Every command prints its prose through :data:`console`. It is created
without a file, so its raw ``_file`` is ``None`` and it writes to whatever
``sys.stdout`` is at the moment it prints; assigning ``console.file`` pins it
to a stream, and assigning ``console._file = None`` lets it follow
``sys.stdout`` again.
"""

from rich.console import Console

console = Console()
