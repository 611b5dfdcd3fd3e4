"""Python stubs of the router service, generated from proto/tavik_hci.proto
when a test first asks for them."""
import atexit
import importlib
import shutil
import subprocess
import sys
import tempfile

from conftest import SOURCE

_stubs = None


def stubs():
    """The modules (messages, services) made from the proto file."""
    global _stubs
    if _stubs is None:
        out = tempfile.mkdtemp(prefix="tavik-hci-stubs-")
        atexit.register(shutil.rmtree, out, True)
        subprocess.run([sys.executable, "-m", "grpc_tools.protoc", f"-I{SOURCE / 'proto'}", f"--python_out={out}",
                        f"--grpc_python_out={out}", "tavik_hci.proto"], check=True)
        sys.path.insert(0, out)
        _stubs = importlib.import_module("tavik_hci_pb2"), importlib.import_module("tavik_hci_pb2_grpc")
    return _stubs
