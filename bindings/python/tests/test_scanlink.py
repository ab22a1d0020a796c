"""The Python binding against the emulator: detection, a download and an
upload with progress, deletion, the clock, and failures raised with
Ferrix's number and message."""
import pytest

import scanlink
from conftest import q580_program


@pytest.mark.parametrize("model", ["K410", "Q580"])
def test_detect_names_the_model_that_answers(device, model):
    port = device(model)
    assert scanlink.detect(port) == model
    with scanlink.Scanner(port) as scanner:
        assert scanner.detect() == model


def test_detect_on_a_silent_port_gives_none(device, tmp_path):
    missing = str(tmp_path / "no-such-port")
    assert scanlink.detect(missing) is None
    with pytest.raises(scanlink.ScanError):
        with scanlink.Scanner(missing):
            pass


def test_write_then_read_gives_the_file_back_with_progress(device, tmp_path):
    port = device("Q580")
    program = q580_program(20000)
    source = tmp_path / "program.bin"
    source.write_bytes(program)
    copy = tmp_path / "copy.bin"
    seen = {"write": [], "read": []}
    with scanlink.Scanner(port) as scanner:
        scanner.write(0, source, progress=seen["write"].append)
        scanner.read(0, copy, progress=seen["read"].append)
    for values in seen.values():
        assert values, "no progress reported"
        assert values == sorted(values) and values[-1] == 100
    got = copy.read_bytes()
    # The device keeps the whole region: the body as sent, then zeros.
    assert got[64:len(program)] == program[64:]
    assert set(got[len(program):]) <= {0}


def test_context_manager_unlinks_so_the_next_one_can_link(device):
    port = device("Q580", "--still-clock")
    with scanlink.Scanner(port, model="Q580") as scanner:
        scanner.clock(0x12345678)
    with scanlink.Scanner(port, model="Q580") as scanner:
        assert scanner.clock() == 0x12345678
    with pytest.raises(RuntimeError):
        scanner.clock()


@pytest.mark.parametrize(
    "fault, operation, number, message",
    [
        ("WriteData#3:error=0x88", "write", 0x88, "Checksum error!"),
        ("Read_File#1:error=0x89", "read", 0x89, "File not found!"),
        ("Delete_File#1:error=0x8B", "delete", 10, "Delete file fail!"),  # Ferrix reports its own number
    ],
)
def test_device_errors_raise_their_number_and_message(device, tmp_path, fault, operation, number, message):
    port = device("Q580", "--fault", fault)
    source = tmp_path / "program.bin"
    source.write_bytes(q580_program(4096))
    keep = tmp_path / "keep.bin"
    keep.write_bytes(b"the user's file")
    with scanlink.Scanner(port, model="Q580") as scanner:
        with pytest.raises(scanlink.ScanError) as failure:
            if operation == "write":
                scanner.write(0, source)
            elif operation == "read":
                scanner.read(0, keep)
            else:
                scanner.delete(1)
    assert (failure.value.number, failure.value.message) == (number, message)
    assert keep.read_bytes() == b"the user's file"


def test_file_errors_raise_ferrix_numbers(device, tmp_path):
    port = device("Q580")
    with scanlink.Scanner(port, model="Q580") as scanner:
        with pytest.raises(scanlink.ScanError) as missing:
            scanner.write(0, tmp_path / "no-such-file.bin")
        with pytest.raises(scanlink.ScanError) as out_of_table:
            scanner.delete(99)
    assert (missing.value.number, missing.value.message) == (7, "Can't not open file!")
    assert out_of_table.value.number == 8


def test_k410_has_no_clock(device):
    port = device("K410")
    with scanlink.Scanner(port) as scanner:
        with pytest.raises(scanlink.ScanError):
            scanner.clock()
