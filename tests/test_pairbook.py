import copy
import dataclasses
import gc
import inspect
import math
import pickle

import pytest

from support.interp import float_error, raised
from vantor.core.pairbook import EntangledGroup, Pairbook


def check_index(pb):
    """The reverse index agrees with the groups and holds no empty sets."""
    assert type(pb.groups) is dict and type(pb.entity_to_groups) is dict
    expected = {}
    for gid, group in pb.groups.items():
        assert group.group_id == gid
        for entity in group.entity_ids:
            expected.setdefault(entity, set()).add(gid)
    assert pb.entity_to_groups == expected
    assert all(type(s) is set and s for s in pb.entity_to_groups.values())


def state(pb):
    return copy.deepcopy((pb.groups, pb.entity_to_groups))


def as_set(ids):
    assert type(ids) is list and len(ids) == len(set(ids))
    return set(ids)


@pytest.fixture
def pb():
    book = Pairbook()
    book.create_entangled_group("g1", ["a", "b", "c"], 0.3)
    book.create_entangled_group("g2", ["b", "c", "d"], 0.9)
    return book


def test_scripted_sequence_keeps_index_consistent():
    pb = Pairbook()
    assert pb.groups == {} and pb.entity_to_groups == {}
    steps = [
        ("create_entangled_group", ("g1", ["a", "b", "c"], 0.3), None),
        ("create_entangled_group", ("g2", ["b", "c", "d"], 0.9), None),
        ("get_entangled_partners", ("a",), {"b", "c"}),
        ("get_entangled_partners", ("b",), {"a", "c", "d"}),
        ("update_entity", ("b", {"x": 1}), {"a", "c", "d"}),
        ("measure_correlation", ("b", "c"), 0.9),
        ("measure_correlation", ("a", "d"), None),
        ("add_entity_to_group", ("g1", "d"), None),
        ("measure_correlation", ("a", "d"), 0.3),
        ("add_entity_to_group", ("g1", "a"), None),
        ("remove_entity_from_group", ("g2", "d"), None),
        ("get_entangled_partners", ("d",), {"a", "b", "c"}),
        ("remove_entity_from_group", ("g1", "a"), None),
        ("get_entangled_partners", ("a",), set()),
        ("remove_entity_from_group", ("g1", "zz"), None),
        ("remove_entity_from_group", ("nope", "b"), None),
        ("remove_entity_from_group", ("g2", "b"), None),
        ("remove_entity_from_group", ("g2", "c"), None),
        ("get_group", ("g2",), None),
        ("create_entangled_group", ("g3", [], 0.5), None),
        ("remove_entity_from_group", ("g3", "b"), None),
        ("get_group", ("g3",), None),
    ]
    for name, args, expected in steps:
        result = getattr(pb, name)(*args)
        if isinstance(expected, set):
            assert as_set(result) == expected, (name, args)
        elif name != "create_entangled_group":
            assert result == expected, (name, args)
        check_index(pb)
    assert set(pb.groups) == {"g1"}
    assert pb.groups["g1"].entity_ids == {"b", "c", "d"}


@pytest.mark.parametrize(
    "kwargs, stored",
    [
        ({"correlation_strength": 0.0}, 0.0),
        ({"correlation_strength": 1.0}, 1.0),
        ({}, 0.85),
        ({"correlation_strength": 1}, 1.0),
        ({"correlation_strength": True}, 1.0),
        ({"correlation_strength": False}, 0.0),
    ],
)
def test_accepted_strengths_are_stored_as_float(kwargs, stored):
    pb = Pairbook()
    group = pb.create_entangled_group("g", ["a"], **kwargs)
    assert type(group.correlation_strength) is float
    assert group.correlation_strength == stored
    assert pb.measure_correlation("a", "a") == stored


@pytest.mark.parametrize(
    "strength, exc, message",
    [
        (-0.01, ValueError, "Correlation strength must be between 0 and 1"),
        (1.01, ValueError, "Correlation strength must be between 0 and 1"),
        (math.nan, ValueError, "Correlation strength must be between 0 and 1"),
        (math.inf, ValueError, "Correlation strength must be between 0 and 1"),
        ("0.5", TypeError, float_error("0.5")),
        (None, TypeError, float_error(None)),
    ],
)
def test_refused_strengths_change_nothing(pb, strength, exc, message):
    before = state(pb)
    with pytest.raises(exc) as info:
        pb.create_entangled_group("g1", ["x"], strength)
    assert str(info.value) == message
    assert state(pb) == before


@pytest.mark.parametrize(
    "args, message",
    [
        ((None, None, "s"), float_error("s")),
        ((None, None, 2.0), "Argument 'group_id' has incorrect type (expected str, got NoneType)"),
        (("g", None, 2.0), "Argument 'entity_ids' has incorrect type (expected list, got NoneType)"),
    ],
)
def test_create_checks_strength_then_group_id_then_entity_ids(args, message):
    with pytest.raises(TypeError) as info:
        Pairbook().create_entangled_group(*args)
    assert str(info.value) == message


class StrSub(str):
    pass


class ListSub(list):
    pass


BAD_IDS = [None, ("a",), {"a"}, ["a"], StrSub("a"), 1, b"a"]

# method, valid arguments, index of the checked parameter, its name
ID_PARAMS = [
    ("create_entangled_group", ("g1", ["x"]), 0, "group_id"),
    ("add_entity_to_group", ("g1", "x"), 0, "group_id"),
    ("add_entity_to_group", ("g1", "x"), 1, "entity_id"),
    ("add_entity_to_group", ("nope", "x"), 1, "entity_id"),
    ("remove_entity_from_group", ("g1", "a"), 0, "group_id"),
    ("remove_entity_from_group", ("g1", "a"), 1, "entity_id"),
    ("update_entity", ("a", None), 0, "entity_id"),
    ("get_entangled_partners", ("a",), 0, "entity_id"),
    ("measure_correlation", ("a", "b"), 0, "entity_a"),
    ("measure_correlation", ("a", "b"), 1, "entity_b"),
    ("get_group", ("g1",), 0, "group_id"),
    ("get_groups_for_entity", ("a",), 0, "entity_id"),
]


@pytest.mark.parametrize("bad", BAD_IDS, ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("method, args, index, name", ID_PARAMS)
def test_id_parameters_must_be_exact_str(pb, method, args, index, name, bad):
    args = list(args)
    args[index] = bad
    before = state(pb)
    with pytest.raises(TypeError) as info:
        getattr(pb, method)(*args)
    expected = f"Argument '{name}' has incorrect type (expected str, got {type(bad).__name__})"
    assert str(info.value) == expected
    assert state(pb) == before


@pytest.mark.parametrize(
    "bad", [None, ("a",), {"a"}, ListSub(["a"]), StrSub("a"), "ab"], ids=lambda v: type(v).__name__
)
def test_entity_ids_must_be_exact_list(pb, bad):
    before = state(pb)
    with pytest.raises(TypeError) as info:
        pb.create_entangled_group("g9", bad)
    assert str(info.value) == (
        f"Argument 'entity_ids' has incorrect type (expected list, got {type(bad).__name__})"
    )
    assert state(pb) == before


def test_unhashable_member_stores_nothing(pb):
    before = state(pb)
    with pytest.raises(TypeError) as info:
        pb.create_entangled_group("g1", ["a", ["b"]])
    assert str(info.value) == raised(set, ["a", ["b"]])[1]
    assert state(pb) == before


def test_new_registry_answers_empty_for_any_id():
    pb = Pairbook()
    assert pb.get_entangled_partners("a") == []
    assert pb.update_entity("a", {"k": 1}) == []
    assert pb.get_groups_for_entity("a") == []
    assert pb.measure_correlation("a", "b") is None
    assert pb.measure_correlation("a", "a") is None
    assert pb.get_group("g") is None
    pb.remove_entity_from_group("g", "a")
    assert pb.groups == {} and pb.entity_to_groups == {}


def test_repeated_member_and_adding_a_member_twice():
    pb = Pairbook()
    group = pb.create_entangled_group("g", ["a", "b", "a"])
    assert group.entity_ids == {"a", "b"}
    assert pb.entity_to_groups == {"a": {"g"}, "b": {"g"}}
    before = state(pb)
    assert pb.add_entity_to_group("g", "a") is None
    assert state(pb) == before


def test_adding_to_a_missing_group_raises_and_changes_nothing(pb):
    before = state(pb)
    with pytest.raises(ValueError) as info:
        pb.add_entity_to_group("nope", "a")
    assert str(info.value) == "Group nope does not exist"
    assert state(pb) == before


def test_empty_group_is_stored_until_any_removal_names_it():
    pb = Pairbook()
    group = pb.create_entangled_group("e", [])
    assert pb.get_group("e") is group and pb.entity_to_groups == {}
    pb.remove_entity_from_group("e", "never-a-member")
    assert pb.get_group("e") is None and pb.groups == {}


def test_removing_last_member_drops_group_and_only_emptied_entries(pb):
    pb.create_entangled_group("solo", ["a"])
    pb.remove_entity_from_group("solo", "a")
    assert pb.get_group("solo") is None
    assert pb.entity_to_groups["a"] == {"g1"}
    pb.remove_entity_from_group("g1", "a")
    assert "a" not in pb.entity_to_groups
    check_index(pb)


def test_strongest_shared_group_wins_either_way_round(pb):
    assert pb.measure_correlation("b", "c") == 0.9
    assert pb.measure_correlation("c", "b") == 0.9
    assert pb.measure_correlation("a", "b") == 0.3
    assert pb.measure_correlation("b", "b") == 0.9

    zero = Pairbook()
    zero.create_entangled_group("z", ["p", "q"], 0.0)
    result = zero.measure_correlation("p", "q")
    assert result == 0.0 and type(result) is float


def test_shared_third_member_listed_once_and_never_self(pb):
    assert sorted(pb.get_entangled_partners("b")) == ["a", "c", "d"]
    assert sorted(pb.update_entity("b", object())) == ["a", "c", "d"]
    before = state(pb)
    pb.update_entity("b", None)
    assert state(pb) == before


def test_records_are_the_stored_objects(pb):
    g1 = pb.groups["g1"]
    assert pb.get_group("g1") is g1
    assert any(g is g1 for g in pb.get_groups_for_entity("a"))
    assert sorted(g.group_id for g in pb.get_groups_for_entity("b")) == ["g1", "g2"]
    # A change to a handed-out record is the registry's view of the group.
    g1.correlation_strength = 0.95
    assert pb.measure_correlation("b", "c") == 0.95
    other = pb.create_entangled_group("g3", ["z"])
    assert other.metadata == {} and other.metadata is not g1.metadata


def test_entangled_group_record():
    assert [f.name for f in dataclasses.fields(EntangledGroup)] == [
        "group_id", "entity_ids", "correlation_strength", "metadata"
    ]
    g = EntangledGroup(group_id="g", entity_ids={"a"}, correlation_strength=0.5)
    assert g == EntangledGroup("g", {"a"}, 0.5, {})
    assert g.metadata == {} and g.metadata is not EntangledGroup("h", set(), 0.1).metadata
    assert EntangledGroup.__module__ == "vantor.core.pairbook"
    with pytest.raises(TypeError):
        EntangledGroup(group_id="g", entity_ids=set())


def test_repeated_group_id_replaces_old_group_everywhere():
    pb = Pairbook()
    pb.create_entangled_group("h", ["a", "z"], 0.2)
    pb.create_entangled_group("g", ["a", "b", "x"], 0.9)
    new = pb.create_entangled_group("g", ["b", "c"], 0.4)
    check_index(pb)
    assert pb.groups["g"] is new
    assert pb.entity_to_groups["a"] == {"h"}
    assert "x" not in pb.entity_to_groups
    assert pb.get_entangled_partners("a") == ["z"]
    assert pb.measure_correlation("a", "b") is None
    assert sorted(pb.get_entangled_partners("b")) == ["c"]
    assert pb.measure_correlation("b", "c") == 0.4
    assert list(pb.groups) == ["h", "g"]


def test_replacing_a_group_holds_each_old_member_while_it_runs_code():
    # An old member is looked up in the new group (its __hash__ runs), then
    # its index entry is updated; the member's __hash__ drops every other
    # reference to it first.
    pb = Pairbook()
    armed = False

    class Leaving:
        def __hash__(self):
            if armed:
                pb.groups["g"].entity_ids.clear()
                pb.entity_to_groups.clear()
                for holder in gc.get_referrers(self):
                    if type(holder) is list:
                        holder.clear()
            return 1

    pb.create_entangled_group("g", [Leaving()], 0.5)
    armed = True
    pb.create_entangled_group("g", [], 0.5)
    assert pb.groups["g"].entity_ids == set() and pb.entity_to_groups == {}


class Reference:
    """Same signatures as Pairbook, so the host words the binding errors."""

    def __init__(self): pass
    def create_entangled_group(self, group_id, entity_ids, correlation_strength=0.85): pass
    def add_entity_to_group(self, group_id, entity_id): pass
    def measure_correlation(self, entity_a, entity_b): pass
    def get_group(self, group_id): pass


Reference.__qualname__ = "Pairbook"
for _f in vars(Reference).values():
    if callable(_f):
        _f.__qualname__ = "Pairbook." + _f.__name__


@pytest.mark.parametrize(
    "method, args, kwargs",
    [
        ("create_entangled_group", (), {}),
        ("create_entangled_group", ("g",), {}),
        ("create_entangled_group", ("g", [], 0.5, 1), {}),
        ("create_entangled_group", ("g", []), {"strength": 0.5}),
        ("create_entangled_group", ("g", []), {"correlation_strenght": 0.5}),
        ("add_entity_to_group", ("g",), {"group_id": "g"}),
        ("measure_correlation", (), {"entity_b": "b"}),
        ("get_group", ("a", "b"), {}),
        ("get_group", (), {}),
        ("__init__", (1,), {}),
        ("__init__", (), {"x": 1}),
    ],
)
def test_binding_errors_match_the_host(method, args, kwargs):
    with pytest.raises(TypeError) as ours:
        getattr(Pairbook(), method)(*args, **kwargs)
    with pytest.raises(TypeError) as host:
        getattr(Reference(), method)(*args, **kwargs)
    assert str(ours.value) == str(host.value)


def test_keyword_calls():
    pb = Pairbook()
    g = pb.create_entangled_group(correlation_strength=0.5, entity_ids=["a", "b"], group_id="g")
    pb.add_entity_to_group(entity_id="c", group_id="g")
    assert pb.get_group(group_id="g") is g and g.entity_ids == {"a", "b", "c"}
    assert pb.measure_correlation(entity_b="a", entity_a="c") == 0.5
    assert pb.update_entity("a", new_data=1) == pb.get_entangled_partners(entity_id="a")
    pb.remove_entity_from_group(group_id="g", entity_id="a")
    assert pb.get_groups_for_entity(entity_id="a") == []


def test_behaves_as_a_host_class(pb):
    class Sub(Pairbook):
        pass

    sub = Sub()
    sub.note = "free attribute"
    sub.create_entangled_group("g", ["a", "b"])
    assert sub.get_entangled_partners("a") == ["b"]
    clone = pickle.loads(pickle.dumps(pb))
    assert state(clone) == state(pb)
    assert clone.measure_correlation("b", "c") == 0.9


def test_signature_is_that_of_a_host_class():
    class Plain(Pairbook):
        pass

    class Own(Pairbook):
        def __init__(self, seed, *, strict=False):
            super().__init__()

    assert str(inspect.signature(Pairbook)) == "()"
    assert str(inspect.signature(Plain)) == "()"
    assert str(inspect.signature(Own)) == "(seed, *, strict=False)"
    assert not hasattr(Pairbook(), "__signature__")
